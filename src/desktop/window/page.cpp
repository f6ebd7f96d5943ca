#include "dui/page.h"

#include "web/pages.h"

namespace dui {

std::string RenderDesktopPage(const std::string& name, const PageData& data) {
  const eatxr::Template& t = web::BareSet("desktop/" + name + ".html");
  std::string out;
  if (t.Valid()) (void)t.Execute(data, &out);
  return out;
}

}  // namespace dui
