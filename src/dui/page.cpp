#include "dui/page.h"

#include "assets/assets.h"

namespace dui {

namespace {

std::string Asset(const std::string& name) {
  auto a = assets::Get(name);
  return a ? std::string(*a) : std::string();
}

}  // namespace

PageData BasePageData() {
  PageData d;
  // Inserted with triple braces by the layout: our own files, not user text.
  d.set("CSS", Asset("static/bulma/bulma.min.css"));
  d.set("JS", Asset("static/common.js"));
  return d;
}

std::string RenderDesktopPage(const std::string& name, PageData data) {
  std::string layout = Asset("pages/layout.html");
  std::string page = Asset("pages/desktop/" + name + ".html");
  data.set("content", kainjow::mustache::partial([page] { return page; }));
  kainjow::mustache::mustache tpl(layout);
  if (!tpl.is_valid()) return "";
  std::string out;
  tpl.render(data, [&out](const std::string& s) { out += s; });
  return out;
}

}  // namespace dui
