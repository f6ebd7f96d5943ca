#pragma once
// The pages of the chat, translation, text tools and the terse chat, and the
// 404 page (status 200, as the not-found handler of the whole tree).
#include "duck/app.h"
#include "eatx/router.h"

namespace web {

// /index.html, /fanyi.html, /text-enhancement-tool.html, /mysterious/zero.html.
void Register(eatx::Router& r, duck::App& app);
eatx::Handler NotFoundPage(duck::App& app);

}  // namespace web
