#pragma once
// Desktop documents: the shared layout framing one page of the desktop set
// (pages/desktop/<name>.html as the block "content").
#include <string>

#include "web/responses/html.h"

namespace desktop {

using PageData = responses::Data;

// Whatever could be rendered: an unknown page or a template error gives an
// empty or partial document, never an error.
std::string RenderDesktopPage(const std::string& name, const PageData& data);

}  // namespace desktop
