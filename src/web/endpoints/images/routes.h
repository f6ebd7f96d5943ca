#pragma once
// The image tool endpoints (api/tool group): text recognition and questions
// over uploaded images, streamed as JSON lines, and format conversion with a
// download address under /cache/. And their pages.
#include "core/interfaces/app.h"
#include "web/http/router.h"

namespace image_endpoints {

// POST /image-ocr, /image_ask, /image-converter.
void Register(http::Router& r, core::App& app);
// GET /image-ocr.html, /image-ask.html, /t/image/converter.html.
void RegisterPages(http::Router& r, core::App& app);

}  // namespace image_endpoints
