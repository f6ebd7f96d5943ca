#include "timg/timg.h"

#include <memory>

#include "eatxr/envelope.h"
#include "mw/mw.h"
#include "timg/convert.h"
#include "timg/uploads.h"
#include "web/pages.h"
#include "wps/sinks.h"

namespace timg {

namespace {

constexpr int64_t kAIFormMemory = 314572800;  // 300 MB

// image-ocr and image_ask: save the uploads, stream the capability's answer,
// delete the uploads.
struct aiUploadH {
  duck::App& app;
  bool ask;

  void operator()(eatx::Request& r, eatx::Response& w) const {
    eatx::Form form;
    if (eatx::ParseMultipartForm(r, kAIFormMemory, &form)) {
      eatxr::BadRequest(w, r, "exceed upper limit 300MB");
      return;
    }
    auto files = form.Files("files");
    if (files.empty()) {
      eatxr::BadRequest(w, r, "未找到上传文件");
      return;
    }
    auto saved = std::make_shared<SavedUploads>();
    for (const auto* f : files) {
      if (auto err = saved->Save(*f, app.Dir())) {
        eatxr::Error(w, r, err);
        return;  // `saved` takes the earlier copies with it
      }
    }
    duck::D payload = {{"images", saved->Paths()}};
    if (ask) {
      payload["question"] = form.Value("question");
      payload["history"] = duck::D::array();
    }
    const char* cap = ask ? "ask_anything" : "image_extract";
    std::string key = mw::ClientIPX(r);
    duck::App& a = app;
    w.Stream([&a, &r, &w, saved, payload = std::move(payload), cap, key] {
      wps::wpSink sink(w, r, "");
      a.CallCapWP(cap, payload, a.MaxOutput(), &sink, key);
      saved->Remove();
    });
  }
};

}  // namespace

void Register(eatx::Router& r, duck::App& app) {
  r.Post("/image-ocr", aiUploadH{app, false});
  r.Post("/image_ask", aiUploadH{app, true});
  r.Post("/image-converter", imgConvertH{app});
}

void RegisterPages(eatx::Router& r, duck::App& app) {
  r.Get("/image-ocr.html", web::Page(app, "image-ocr.html"));
  r.Get("/image-ask.html", web::Page(app, "image-describe.html"));
  r.Get("/t/image/converter.html", web::Page(app, "image-converter.html"));
}

}  // namespace timg
