#pragma once
// The web interface. Run reads the settings (a bad value: "error: bad
// config - %s" on standard error and exit status 1), builds the router,
// prints the routes, listens and serves until the process ends. A listen
// failure is written as "HTTP server error: %v" and Run returns; the rest
// of the program keeps running. Call it on a thread of its own.
#include <memory>

#include "duck/app.h"
#include "eatx/router.h"

namespace wui {

void Run(duck::App& app);

// The whole route tree with middleware, /debug and the 404 page (what Run serves).
std::unique_ptr<eatx::Router> BuildRouter(duck::App& app);

// The root middleware in order: request id, client address, request logger
// (into app.Logger()), fault recovery.
void UseMiddleware(eatx::Router& r, duck::App& app);

// The route groups (routes.cpp): pages at "/", then api/my, api/ai, api/tool.
void Routes(eatx::Router& r, duck::App& app);

}  // namespace wui
