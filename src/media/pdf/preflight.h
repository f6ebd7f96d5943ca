#pragma once
// Checks a PDF job against the program's limits before anything is rendered:
// the page count first (a shared page tree can claim a million pages), then
// every page's size at the asked DPI.
#include <memory>
#include <string>

#include "core/base/error.h"
#include "media/pdf/limits.h"

namespace pdf {

// For pdf2long: pages per job, each page bitmap within the pixel budget, the
// stacked result within the long-image limits and `max_result_pixels`. A DPI of 0 or less and an
// empty document or one PDFium cannot open pass (the conversion gives its own
// message for them).
base::Error CheckLongImageRequest(std::shared_ptr<const std::string> pdf, int dpi,
                                  int64_t max_result_pixels = kMaxLongImagePixels);

}  // namespace pdf
