// The route table. Each endpoint group registers itself in its group here,
// with paths relative to the group ("/image-ocr" in api/tool). A module added
// here is linked through src/web/server/CMakeLists.txt (the endpoint groups
// under src/web/endpoints are listed there already).
#include "web/endpoints/chat/streams.h"
#include "web/endpoints/calendar/pages.h"
#include "web/endpoints/converters/routes.h"
#include "web/openai/routes.h"
#include "web/settings/routes.h"
#include "web/endpoints/audio/routes.h"
#include "web/endpoints/images/routes.h"
#include "web/endpoints/drop/routes.h"
#include "web/endpoints/pdf/routes.h"
#include "web/pages/files.h"
#include "web/pages/routes.h"
#include "web/server/server.h"

namespace web {

void Routes(http::Router& r, core::App& app) {
  r.Route("", [&](http::Router& r) {
    // Pages and files.
    pages::Register(r, app);
    pages::RegisterFiles(r, app);
    calendar_endpoints::Register(r, app);
    audio_endpoints::RegisterPages(r, app);
    drop_endpoints::RegisterPages(r, app);
    converter_endpoints::RegisterPages(r, app);
    pdf_endpoints::RegisterPages(r, app);
    image_endpoints::RegisterPages(r, app);
    settings_page::Register(r, app);  // /settings.html and /api/settings: loopback clients only
  });
  r.Route("api/my", [&](http::Router& r) {
    converter_endpoints::Register(r, app);
    chat_endpoints::RegisterZero(r, app);
  });
  r.Route("api/ai", [&](http::Router& r) {
    chat_endpoints::Register(r, app);
  });
  r.Route("api/tool", [&](http::Router& r) {
    // In this order: PDF, image, audio/Chinese, file drop.
    pdf_endpoints::Register(r, app);
    image_endpoints::Register(r, app);
    audio_endpoints::Register(r, app);
    drop_endpoints::Register(r, app);
  });
  openai::Register(r, app);  // /v1: the OpenAI-compatible API
}

}  // namespace web
