/*
 * Opens the PDF on a pooled instance, reads its page sizes and hands them to CheckLongImage,
 * without rendering. The page count is tested before the size list is allocated, so a huge claimed
 * count costs neither memory nor a walk over the pages.
 */
#include "media/pdf/preflight.h"

#include <algorithm>
#include <vector>

#include "media/budget/limits.h"
#include "media/pdf/limits.h"
#include "media/pdf/pool.h"

namespace pdf {

base::Error CheckLongImageRequest(std::shared_ptr<const std::string> pdf, int dpi, int64_t max_result_pixels) {
  if (dpi <= 0) return {};
  std::unique_ptr<Instance> inst;
  if (auto err = GetInstance(&inst)) return err;
  DocRef doc;
  int count = 0;
  // A document that does not open fails in the conversion with its own reason.
  if (inst->OpenDocument(std::move(pdf), &doc) || inst->GetPageCount(doc, &count)) return {};
  const budget::Limits& limits = budget::Current();
  if (auto err = CheckPageCount(count, limits.pdf_pages)) return err;
  std::vector<PageSize> pages(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    if (auto err = inst->GetPageSize(doc, i, &pages[size_t(i)])) return err;
  LongImageLimits l;
  l.max_pages = limits.pdf_pages;
  l.max_page_pixels = limits.pixels;
  // A caller may lower the pixel limit but not raise it; max_rows keeps its default.
  l.max_pixels = std::min(max_result_pixels, kMaxLongImagePixels);
  return CheckLongImage(pages, dpi, l);
}

}  // namespace pdf
