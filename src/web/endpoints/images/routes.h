#pragma once
// The image tool endpoints (api/tool group): text recognition and questions
// over uploaded images, streamed as JSON lines, and format conversion with a
// download address under /cache/. And their pages.
#include "duck/app.h"
#include "eatx/router.h"

namespace timg {

// POST /image-ocr, /image_ask, /image-converter.
void Register(eatx::Router& r, duck::App& app);
// GET /image-ocr.html, /image-ask.html, /t/image/converter.html.
void RegisterPages(eatx::Router& r, duck::App& app);

}  // namespace timg
