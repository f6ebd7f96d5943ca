#pragma once
// File routes: /static/* (embedded static set), /favicon.ico, /cache/* (the
// application directory), /cache/cache.log (the last 500 log lines),
// /staticx/* (~/muro23/staticfs) and /staticx/bulma. None serves anything
// outside its root, whatever the path holds (links out of the root included).
#include "core/interfaces/app.h"
#include "web/http/router.h"

namespace pages {

void RegisterFiles(http::Router& r, core::App& app);

}  // namespace pages
