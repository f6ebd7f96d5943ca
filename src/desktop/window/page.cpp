/*
 * Looks up the desktop template by page name and executes it into a string for the caller.
 */
#include "desktop/window/page.h"

#include "web/pages/pages.h"

namespace desktop {

std::string RenderDesktopPage(const std::string& name, const PageData& data) {
  const responses::Template& t = pages::BareSet("desktop/" + name + ".html");
  std::string out;
  if (t.Valid()) (void)t.Execute(data, &out);
  return out;
}

}  // namespace desktop
