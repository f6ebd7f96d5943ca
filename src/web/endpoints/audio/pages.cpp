#include "tair/tair.h"
#include "web/pages.h"

namespace tair {

void RegisterPages(eatx::Router& r, duck::App& app) {
  r.Get("/t/text-to-mp3.html", [&app](eatx::Request&, eatx::Response& w) {
    auto d = web::PageData(app);
    d.set("MAXTEXT", std::to_string(kMaxText));
    web::Render(w, "text-to-mp3.html", d);
  });
  r.Get("/t/mp3-to-text.html", web::Page(app, "mp3-extract-text.html"));
  r.Get("/t/chinese.html", web::Page(app, "chinese.html"));
}

}  // namespace tair
