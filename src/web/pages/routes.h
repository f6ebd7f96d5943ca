#pragma once
// The pages of the chat, translation, text tools and the terse chat, and the
// 404 page (status 200, as the not-found handler of the whole tree).
#include "core/interfaces/app.h"
#include "web/http/router.h"

namespace pages {

// /index.html, /fanyi.html, /text-enhancement-tool.html, /mysterious/zero.html.
void Register(http::Router& r, core::App& app);
http::Handler NotFoundPage(core::App& app);

}  // namespace pages
