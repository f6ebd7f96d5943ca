/*
 * Assembles the router and runs the HTTP server on it. Run reads the settings first, then builds
 * the router, listens and serves, so a bad setting stops the process before any route exists.
 */
#include "web/server/server.h"

#include <cstdio>
#include <cstdlib>

#include "core/base/log.h"
#include "web/http/server.h"
#include "web/middleware/middleware.h"
#include "web/diagnostics/routes.h"
#include "web/pages/routes.h"
#include "web/server/settings.h"

namespace web {

void UseMiddleware(http::Router& r, core::App& app) {
  r.Use(middleware::RequestID);
  r.Use(middleware::RealAddr);
  r.Use(middleware::Logger(app.Logger()));
  r.Use(middleware::Recoverer);
}

std::unique_ptr<http::Router> BuildRouter(core::App& app) {
  auto r = std::make_unique<http::Router>();
  UseMiddleware(*r, app);
  Routes(*r, app);
  r->Root().MountHandler("/debug", diagnostics::Mux(),
                         {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"});
  // Printed after the routes and /debug are in place, so the list includes both.
  http::PrintRoutes(r->Root());
  r->NotFound(pages::NotFoundPage(app));
  return r;
}

void Run(core::App& app) {
  Settings s;
  if (auto err = ReadSettings(&s, [](const char* k) { return std::getenv(k); })) {
    base::Eprint("error: bad config - " + err.message());
    // _Exit does not flush streams or run destructors and exit handlers, so pending output is
    // flushed by hand first.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  auto router = BuildRouter(app);
  using std::chrono::duration_cast;
  using ms = std::chrono::milliseconds;
  // The casts drop fractions of a millisecond: 1500us becomes 1ms.
  http::Server server(router->RootPtr(), {duration_cast<ms>(s.Web.ReadTimeout), duration_cast<ms>(s.Web.WriteTimeout),
                                          duration_cast<ms>(s.Web.IdleTimeout)},
                      s.Web.MaxConnections);
  base::Error err = server.Listen(s.Web.APIHost);
  // Serving starts only if listening succeeded, and an error from either step is reported below.
  if (!err) err = server.Serve();
  if (err) base::Eprint("HTTP server error: " + err.message());
}

}  // namespace web
