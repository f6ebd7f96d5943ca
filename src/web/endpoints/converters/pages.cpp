/*
 * Binds the unlisted converter pages to fixed addresses, each pairing a /mysterious/ path with the
 * template name given to pages::Page; the two names need not match, as with b64 and b64file.html.
 */
#include "web/endpoints/converters/routes.h"
#include "web/pages/pages.h"

namespace converter_endpoints {

void RegisterPages(http::Router& r, core::App& app) {
  r.Get("/mysterious/b62-439f99.html", pages::Page(app, "my_base62.html"));
  r.Get("/mysterious/mp4-439f99.html", pages::Page(app, "my_mp4.html"));
  r.Get("/mysterious/gif-439f99.html", pages::Page(app, "my_gif.html"));
  r.Get("/mysterious/base64-439f99.html", pages::Page(app, "my_base64.html"));
  r.Get("/mysterious/pic-439f99.html", pages::Page(app, "my_pic.html"));
  r.Get("/mysterious/b64-439f99.html", pages::Page(app, "b64file.html"));
}

}  // namespace converter_endpoints
