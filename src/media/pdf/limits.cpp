/*
 * Turns page sizes in points into pixels at a DPI and tests them against the caller's limits; an
 * empty error means they fit. SidePixels does the rounding for the checks and for FitDPI, so they
 * agree on a size, and its 0 must be ruled out before dividing by it. CheckLongImage tests the
 * page count, then the pages one by one, then the stacked total.
 */
#include "media/pdf/limits.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace pdf {

namespace {

std::string N(int64_t v) { return std::to_string(v); }

}  // namespace

int64_t SidePixels(double points, int dpi) {
  // The negated test turns NaN away too.
  if (!(points > 0) || dpi <= 0) return 0;
  // A started pixel counts whole: 595.28 points at 150 DPI is 1240.17, so 1241.
  double px = std::ceil(points * dpi / 72.0);
  // The upper bound is below 2^53, so the double is an exact whole number and the cast cannot
  // overflow.
  return px >= 1 && px < 9.0e15 ? int64_t(px) : 0;
}

base::Error CheckPageCount(int64_t pages, int64_t max_pages) {
  if (pages > max_pages)
    return base::Error::New("the PDF has " + N(pages) + " pages; at most " + N(max_pages) + " pages per job");
  return {};
}

base::Error CheckPageRender(const PageSize& page, int index, int dpi, int64_t max_pixels) {
  const int64_t w = SidePixels(page.width_pt, dpi), h = SidePixels(page.height_pt, dpi);
  if (w == 0 || h == 0)
    return base::Error::New("page " + N(index + 1) + " has no usable size at " + std::to_string(dpi) + " DPI");
  // w * h could overflow; compare by division
  if (w > max_pixels / h)
    return base::Error::New("page " + N(index + 1) + " at " + std::to_string(dpi) + " DPI would be " + N(w) + " x " +
                            N(h) + " pixels, more than the pixel budget (" + N(max_pixels) + " pixels)");
  return {};
}

base::Error CheckLongImage(const std::vector<PageSize>& pages, int dpi, const LongImageLimits& limits) {
  if (auto err = CheckPageCount(int64_t(pages.size()), limits.max_pages)) return err;
  int64_t width = 0, rows = 0;
  for (size_t i = 0; i < pages.size(); ++i) {
    if (auto err = CheckPageRender(pages[i], int(i), dpi, limits.max_page_pixels)) return err;
    width = std::max(width, SidePixels(pages[i].width_pt, dpi));
    rows += SidePixels(pages[i].height_pt, dpi);
  }
  const std::string size = N(width) + " x " + N(rows) + " pixels";
  if (rows > limits.max_rows)
    return base::Error::New("the long image would be " + size + ": more than " + N(limits.max_rows) + " rows");
  // Without pages width stays 0 and must not reach the division.
  if (width > 0 && rows > limits.max_pixels / width)
    return base::Error::New("the long image would be " + size + ": more than " + N(limits.max_pixels) + " pixels");
  return {};
}

int FitDPI(const PageSize& page, int want, int64_t max_pixels) {
  // Pixels grow with the square of the DPI: start from the estimate, then
  // step down past the rounding.
  const double area = page.width_pt * page.height_pt / (72.0 * 72.0);
  if (!(area > 0) || want <= 0) return 0;
  // A 612 x 792 point page has 93.5 pixels at 1 DPI. With 992000 allowed the estimate is 103, but
  // 876 x 1133 = 992508 is too many, so the loop settles on 102.
  int dpi = std::min<double>(want, std::floor(std::sqrt(double(max_pixels) / area)));
  for (; dpi >= 1; --dpi) {
    const int64_t w = SidePixels(page.width_pt, dpi), h = SidePixels(page.height_pt, dpi);
    if (w > 0 && h > 0 && w <= max_pixels / h) return dpi;
  }
  return 0;
}

}  // namespace pdf
