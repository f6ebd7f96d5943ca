#include "web/routes.h"

#include "web/pages.h"

namespace web {

void Register(eatx::Router& r, duck::App& app) {
  auto chat = [&app](const char* page, const char* title, const char* endpoint) {
    return [&app, page, title, endpoint](eatx::Request&, eatx::Response& w) {
      auto d = PageData(app);
      d.set("ChatTitle", title);
      d.set("ChatEndpoint", endpoint);
      Render(w, page, d);
    };
  };
  r.Get("/index.html", chat("index.html", "智能问答", "/api/ai/chat_stream"));
  r.Get("/fanyi.html", [&app](eatx::Request&, eatx::Response& w) {
    auto d = PageData(app);
    d.set("HYMT", duck::HYMT(app) ? eatxr::Data::type::bool_true : eatxr::Data::type::bool_false);
    Render(w, "fanyi.html", d);
  });
  r.Get("/text-enhancement-tool.html", Page(app, "text-enhancement-tool.html"));
  r.Get("/mysterious/zero.html", chat("zero.html", "直答", "/api/my/chat_stream"));
}

eatx::Handler NotFoundPage(duck::App& app) { return Page(app, "404.html"); }

}  // namespace web
