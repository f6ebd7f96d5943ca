#pragma once
// The web interface. Run reads the settings (a bad value: "error: bad
// config - %s" on standard error and exit status 1), builds the router,
// prints the routes, listens and serves until the process ends. A listen
// failure is written as "HTTP server error: %v" and Run returns; the rest
// of the program keeps running. Call it on a thread of its own.
#include <memory>

#include "core/interfaces/app.h"
#include "web/http/router.h"

namespace web {

void Run(core::App& app);

// The whole route tree with middleware, /debug and the 404 page (what Run serves).
std::unique_ptr<http::Router> BuildRouter(core::App& app);

// The root middleware in order: request id, client address, request logger
// (into app.Logger()), fault recovery.
void UseMiddleware(http::Router& r, core::App& app);

// The route groups (routes.cpp): pages at "/", then api/my, api/ai, api/tool.
void Routes(http::Router& r, core::App& app);

}  // namespace web
