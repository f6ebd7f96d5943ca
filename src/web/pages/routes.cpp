/*
 * Binds page addresses to handlers that render templates. Two chat pages share one helper and
 * differ in template, title and the endpoint handed to the template.
 */
#include "web/pages/routes.h"

#include "web/pages/pages.h"

namespace pages {

void Register(http::Router& r, core::App& app) {
  auto chat = [&app](const char* page, const char* title, const char* endpoint) {
    // The three strings are captured as bare pointers, so callers must pass text that outlives the
    // router, such as literals.
    return [&app, page, title, endpoint](http::Request&, http::Response& w) {
      auto d = PageData(app);
      d.set("ChatTitle", title);
      d.set("ChatEndpoint", endpoint);
      Render(w, page, d);
    };
  };
  r.Get("/index.html", chat("index.html", "智能问答", "/api/ai/chat_stream"));
  r.Get("/fanyi.html", [&app](http::Request&, http::Response& w) {
    auto d = PageData(app);
    d.set("HYMT", core::HYMT(app) ? responses::Data::type::bool_true : responses::Data::type::bool_false);
    Render(w, "fanyi.html", d);
  });
  r.Get("/text-enhancement-tool.html", Page(app, "text-enhancement-tool.html"));
  r.Get("/mysterious/zero.html", chat("zero.html", "直答", "/api/my/chat_stream"));
}

http::Handler NotFoundPage(core::App& app) { return Page(app, "404.html"); }

}  // namespace pages
