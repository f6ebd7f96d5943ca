/*
 * Collects the stylesheet, scripts and title that pages are rendered with. Both builders read the
 * embedded files through StaticFile, and web and desktop pages differ in their own script, which
 * follows the shared notices.
 */
#include "web/responses/tplctx.h"

#include "web/responses/static_set.h"

namespace responses {
namespace {

// A missing file yields empty text, so the page still renders without it.
std::string File(std::string_view name) {
  auto f = StaticFile(name);
  return f ? std::string(*f) : std::string();
}

// A page's script: the notices every page shares, then its own.
std::string Script(std::string_view name) { return File("static/js/notice.js") + "\n" + File(name); }

}  // namespace

Data TplCtx::ToData() const {
  Data d;
  d.set("CSS", CSS);
  d.set("JS", JS);
  d.set("GlobalTitle", GlobalTitle);
  return d;
}

TplCtx WebTplCtx(core::App& app) {
  return TplCtx{File("static/css/bulma.min.css"), Script("static/js/common_web.js"), "ZaruAI v" + app.Version()};
}

Data GetDataToTPL() {
  Data d;
  d.set("CSS", File("static/css/bulma.min.css"));
  d.set("JS", Script("static/js/common.js"));
  return d;
}

}  // namespace responses
