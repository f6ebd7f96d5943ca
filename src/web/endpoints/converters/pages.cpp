#include "my/my.h"
#include "web/pages.h"

namespace my {

void RegisterPages(eatx::Router& r, duck::App& app) {
  r.Get("/mysterious/b62-439f99.html", web::Page(app, "my_base62.html"));
  r.Get("/mysterious/mp4-439f99.html", web::Page(app, "my_mp4.html"));
  r.Get("/mysterious/gif-439f99.html", web::Page(app, "my_gif.html"));
  r.Get("/mysterious/base64-439f99.html", web::Page(app, "my_base64.html"));
  r.Get("/mysterious/pic-439f99.html", web::Page(app, "my_pic.html"));
  r.Get("/mysterious/b64-439f99.html", web::Page(app, "b64file.html"));
}

}  // namespace my
