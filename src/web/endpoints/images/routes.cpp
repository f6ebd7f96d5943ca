/*
 * Registers the POST handlers and the pages of the image tools, and holds the handler behind the
 * two AI uploads. That handler parses the form, saves each upload in the application directory and
 * passes the paths to a streamed capability call, whose output a page sink writes to the reply.
 * The saved copies belong to a shared object that the streaming callback holds, so they go away
 * when the call returns or, on an early return, with that object.
 */
#include "web/endpoints/images/routes.h"

#include <memory>

#include "web/responses/envelope.h"
#include "web/middleware/middleware.h"
#include "web/endpoints/images/convert.h"
#include "web/endpoints/images/uploads.h"
#include "web/pages/pages.h"
#include "web/sinks/sinks.h"

namespace image_endpoints {

namespace {

constexpr int64_t kAIFormMemory = 314572800;  // 300 MB

// image-ocr and image_ask: save the uploads, stream the capability's answer,
// delete the uploads.
struct aiUploadH {
  core::App& app;
  bool ask;

  void operator()(http::Request& r, http::Response& w) const {
    http::Form form;
    if (http::ParseMultipartForm(r, kAIFormMemory, &form)) {
      responses::BadRequest(w, r, "exceed upper limit 300MB");
      return;
    }
    auto files = form.Files("files");
    if (files.empty()) {
      responses::BadRequest(w, r, "未找到上传文件");
      return;
    }
    // Shared so that the callback given to Stream can hold the copies after this function's own
    // pointer is gone.
    auto saved = std::make_shared<SavedUploads>();
    for (const auto* f : files) {
      if (auto err = saved->Save(*f, app.Dir())) {
        responses::Error(w, r, err);
        return;  // `saved` takes the earlier copies with it
      }
    }
    core::Payload payload = {{"images", saved->Paths()}};
    if (ask) {
      payload["question"] = form.Value("question");
      payload["history"] = core::Payload::array();
    }
    const char* cap = ask ? "ask_anything" : "image_extract";
    core::WebCaller key = middleware::PageCaller(r);
    // Named here so the callback captures the app and not `this`, the handler object.
    core::App& a = app;
    w.Stream([&a, &r, &w, saved, payload = std::move(payload), cap, key] {
      sinks::PageSink sink(w, r, "");
      a.RunWebCall(cap, payload, a.MaxOutput(), &sink, key);
      saved->Remove();
    });
  }
};

}  // namespace

void Register(http::Router& r, core::App& app) {
  r.Post("/image-ocr", aiUploadH{app, false});
  r.Post("/image_ask", aiUploadH{app, true});
  r.Post("/image-converter", imgConvertH{app});
}

void RegisterPages(http::Router& r, core::App& app) {
  r.Get("/image-ocr.html", pages::Page(app, "image-ocr.html"));
  r.Get("/image-ask.html", pages::Page(app, "image-describe.html"));
  r.Get("/t/image/converter.html", pages::Page(app, "image-converter.html"));
}

}  // namespace image_endpoints
