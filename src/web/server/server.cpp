#include "wui/server.h"

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "eatx/server.h"
#include "mw/mw.h"
#include "stt/stt.h"
#include "web/routes.h"
#include "wui/settings.h"

namespace wui {

void UseMiddleware(eatx::Router& r, duck::App& app) {
  r.Use(mw::RequestID);
  r.Use(mw::RealAddr);
  r.Use(mw::Logger(app.Logger()));
  r.Use(mw::Recoverer);
}

std::unique_ptr<eatx::Router> BuildRouter(duck::App& app) {
  auto r = std::make_unique<eatx::Router>();
  UseMiddleware(*r, app);
  Routes(*r, app);
  r->Root().MountHandler("/debug", stt::Mux(),
                         {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"});
  eatx::PrintRoutes(r->Root());
  r->NotFound(web::NotFoundPage(app));
  return r;
}

void Run(duck::App& app) {
  Settings s;
  if (auto err = ReadSettings(&s, [](const char* k) { return std::getenv(k); })) {
    base::Eprint("error: bad config - " + err.message());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  auto router = BuildRouter(app);
  using std::chrono::duration_cast;
  using ms = std::chrono::milliseconds;
  eatx::Server server(router->RootPtr(), {duration_cast<ms>(s.Web.ReadTimeout), duration_cast<ms>(s.Web.WriteTimeout),
                                          duration_cast<ms>(s.Web.IdleTimeout)});
  base::Error err = server.Listen(s.Web.APIHost);
  if (!err) err = server.Serve();
  if (err) base::Eprint("HTTP server error: " + err.message());
}

}  // namespace wui
