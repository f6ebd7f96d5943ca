// The route table. Each endpoint group registers itself in its group here,
// with paths relative to the group ("/image-ocr" in api/tool). A module added
// here is linked through src/wui/CMakeLists.txt (already listed if it is one
// of tpdf, timg, tair, toox, my, cal).
#include "ai/streams.h"
#include "cal/pages.h"
#include "my/my.h"
#include "oai/oai.h"
#include "setx/setx.h"
#include "tair/tair.h"
#include "timg/timg.h"
#include "toox/toox.h"
#include "tpdf/tpdf.h"
#include "web/files.h"
#include "web/routes.h"
#include "wui/server.h"

namespace wui {

void Routes(eatx::Router& r, duck::App& app) {
  r.Route("", [&](eatx::Router& r) {
    // Pages and files.
    web::Register(r, app);
    web::RegisterFiles(r, app);
    cal::Register(r, app);
    tair::RegisterPages(r, app);
    toox::RegisterPages(r, app);
    my::RegisterPages(r, app);
    tpdf::RegisterPages(r, app);
    timg::RegisterPages(r, app);
    setx::Register(r, app);  // /settings.html and /api/settings: loopback clients only
  });
  r.Route("api/my", [&](eatx::Router& r) {
    my::Register(r, app);
    ai::RegisterZero(r, app);
  });
  r.Route("api/ai", [&](eatx::Router& r) {
    ai::Register(r, app);
  });
  r.Route("api/tool", [&](eatx::Router& r) {
    // In this order: PDF, image, audio/Chinese, file drop.
    tpdf::Register(r, app);
    timg::Register(r, app);
    tair::Register(r, app);
    toox::Register(r, app);
  });
  oai::Register(r, app);  // /v1: the OpenAI-compatible API
}

}  // namespace wui
