#pragma once
// PDF to one long image: the page sizes are read first, then every page is
// rendered in turn and its rows go straight into the long PNG, written in a
// working folder "pdf_long_*" under the application directory and moved to
// `out_path` once complete. The folder goes away however the conversion ends.
#include <memory>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"

namespace pdf_endpoints {

// Holds one pool instance for the whole conversion, one page bitmap and the
// encoder's slices in flight. `ctx` is looked at between pages; once it is
// cancelled the conversion stops with an error and leaves nothing behind.
base::Error convertPDFToLong(std::shared_ptr<const std::string> pdf, int dpi, const std::string& app_dir,
                             const base::Context& ctx, const std::string& out_path);

}  // namespace pdf_endpoints
