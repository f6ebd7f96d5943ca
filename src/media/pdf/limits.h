#pragma once
// Limits every PDF job is checked against before it renders anything: pages
// per job, pixels of one page bitmap, and the size of a stacked long image.
// Pure functions; the figures come from the caller (media/budget/limits.h).
#include <cstdint>
#include <vector>

#include "core/base/error.h"

namespace pdf {

struct PageSize {
  double width_pt = 0;
  double height_pt = 0;
};

// Rows PNG readers accept by default (libpng's user limit), and the most
// pixels a long image may have (8 GiB of RGBA).
inline constexpr int64_t kMaxLongImageRows = 1000000;
inline constexpr int64_t kMaxLongImagePixels = int64_t(1) << 31;

struct LongImageLimits {
  int64_t max_pages = 0;
  int64_t max_page_pixels = 0;  // one page bitmap
  int64_t max_rows = kMaxLongImageRows;
  int64_t max_pixels = kMaxLongImagePixels;
};

// Pixels a side of a page at `dpi`, rounded up as the renderer does; 0 for
// an empty or unusable size.
int64_t SidePixels(double points, int dpi);

base::Error CheckPageCount(int64_t pages, int64_t max_pages);
// Page `index` (0-based) rendered at `dpi` fits `max_pixels`.
base::Error CheckPageRender(const PageSize& page, int index, int dpi, int64_t max_pixels);
// Every page at `dpi` stacked into one picture as wide as the widest page.
base::Error CheckLongImage(const std::vector<PageSize>& pages, int dpi, const LongImageLimits& limits);

// The highest DPI up to `want` at which the page takes at most `max_pixels`;
// 0 when not even 1 DPI fits.
int FitDPI(const PageSize& page, int want, int64_t max_pixels);

}  // namespace pdf
