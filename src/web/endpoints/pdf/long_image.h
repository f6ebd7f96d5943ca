#pragma once
// PDF to one long image: every page rendered in turn into a working folder
// "pdf_long_*" under the application directory, then stacked top-down. The
// folder goes away however the conversion ends.
#include <memory>
#include <string>

#include "core/base/error.h"
#include "media/image/image.h"

namespace pdf_endpoints {

// Holds one pool instance for the whole conversion and at most one page
// bitmap at a time (plus the decoded pages while stacking).
base::Error convertPDFToLong(std::shared_ptr<const std::string> pdf, int dpi, const std::string& app_dir,
                             image::Image* out);

}  // namespace pdf_endpoints
