/*
 * Answers PDF uploads either with one long image or with streamed text. The image handler reads
 * the upload into memory, has it checked, converts it under a context that a hang-up cancels, and
 * replies with a download address. The two text handlers save a copy through a shared helper and
 * stream capability output to the page; the second one then feeds what it collected into a
 * question. The callback holds the saved copy's owner, so the file lasts as long as the extraction
 * needs it.
 */
#include "web/endpoints/pdf/routes.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <memory>

#include "web/http/multipart.h"
#include "web/responses/envelope.h"
#include "media/image/codecs.h"
#include "media/image/file_bytes.h"
#include "media/budget/limits.h"
#include "media/pdf/preflight.h"
#include "web/middleware/middleware.h"
#include "web/endpoints/pdf/long_image.h"
#include "web/endpoints/pdf/utf8_cut.h"
#include "web/pages/pages.h"
#include "web/sinks/hangup.h"
#include "web/sinks/sinks.h"

namespace pdf_endpoints {

namespace {

constexpr int64_t kFormMemory = 314572800;  // 300 MB

// The pointer leads into `form`, which must outlive it; null means the form has no "file" part.
const http::FileHeader* FirstFile(const http::Form& form) {
  auto files = form.Files("file");
  return files.empty() ? nullptr : files.front();
}

// The whole string must be a number: "150" and "+150" give 150, while "", "150dpi" and
// "99999999999" (too large for an int) give 0. A minus sign is accepted, so the result can be
// negative.
int DecimalOrZero(const std::string& s) {
  int v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  return ec == std::errc() && p == e ? v : 0;
}

// "C:\docs\a.b.pdf" gives "a.b": both kinds of slash separate, and only the last extension is
// dropped.
std::string BaseStem(const std::string& uploaded) {
  size_t slash = uploaded.find_last_of("/\\");
  std::string base = slash == std::string::npos ? uploaded : uploaded.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

// A saved copy of the upload (CacheFile) removed with the object.
struct SavedCopy {
  // Empty until TakeUpload has saved the file, so a handler that returns early has nothing to
  // delete.
  std::string path;
  ~SavedCopy() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

struct pdf2ImgH {
  core::App& app;
  void operator()(http::Request& r, http::Response& w) const {
    http::Form form;
    if (auto err = http::ParseMultipartForm(r, kFormMemory, &form)) {
      responses::BadRequest(w, r, "upload error: " + err.message());
      return;
    }
    const http::FileHeader* file = FirstFile(form);
    if (!file) {
      responses::BadRequest(w, r, "未找到上传文件");
      return;
    }
    const int dpi = DecimalOrZero(form.Value("dpi"));
    // Held by a shared pointer so the check and the conversion use the same bytes; an upload can
    // be large, and this avoids a second copy.
    auto bytes = std::make_shared<std::string>();
    if (auto err = file->ReadAll(bytes.get())) {
      responses::Error(w, r, err);
      return;
    }
    // absurd page counts and sizes are refused before a page is rendered
    if (auto err = pdf::CheckLongImageRequest(bytes, dpi)) {
      responses::BadRequest(w, r, err.message());
      return;
    }
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
    // The client's name is cut to its last element so the file stays in the directory.
    std::string name = BaseStem(file->Filename) + "_" + std::to_string(ms) + ".png";
    std::string path = (std::filesystem::path(app.Dir()) / name).string();
    // A client that hangs up stops the conversion at the next page.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Declared after `ctx` and `cancel`, so it is destroyed before them.
    sinks::HangupWatch hangup;
    hangup.Start(r, cancel);
    if (auto err = convertPDFToLong(std::move(bytes), dpi, app.Dir(), ctx, path)) {
      responses::Error(w, r, err);
      return;
    }
    // Reached only after convertPDFToLong has renamed the finished image into place, so the
    // address is not given out for a partial file.
    responses::Succeed(w, r, responses::Download{name, "/cache/" + name}.ToJson());
  }
};

// The form and the saved copy shared by pdf_extract_text and pdf_ask; false
// when the reply has been written.
bool TakeUpload(core::App& app, http::Request& r, http::Response& w, http::Form* form, SavedCopy* saved) {
  if (http::ParseMultipartForm(r, kFormMemory, form)) {
    responses::BadRequest(w, r, "exceed upper limit 300MB");
    return false;
  }
  const http::FileHeader* file = FirstFile(*form);
  if (!file) {
    responses::BadRequest(w, r, "未找到上传文件");
    return false;
  }
  auto [path, err] = http::CacheFile(*file, app.Dir());
  if (err) {
    responses::Error(w, r, err);
    return false;
  }
  saved->path = path;
  return true;
}

// The callback deletes the copy as soon as the extraction returns. SavedCopy's destructor covers a
// callback that is dropped without running; after a normal run its second unlink finds nothing.
struct extractH {
  core::App& app;
  void operator()(http::Request& r, http::Response& w) const {
    http::Form form;
    auto saved = std::make_shared<SavedCopy>();
    if (!TakeUpload(app, r, w, &form, saved.get())) return;
    core::WebCaller key = middleware::PageCaller(r);
    core::App& a = app;
    w.Stream([&a, &r, &w, saved, key] {
      sinks::PageSink sink(w, r, "");
      a.RunWebCall("pdf_extract", {{"path", saved->path}}, a.MaxOutput(), &sink, key);
      ::unlink(saved->path.c_str());
    });
  }
};

// Makes two capability calls through one sink. What the sink has collected by the end of the first
// becomes the "pdf" text of the second, so their order is fixed.
struct pdfAskH {
  core::App& app;
  void operator()(http::Request& r, http::Response& w) const {
    http::Form form;
    auto saved = std::make_shared<SavedCopy>();
    if (!TakeUpload(app, r, w, &form, saved.get())) return;
    // Copied out because `form` is local to this function and the callback does not hold it.
    std::string question = form.Value("question");
    core::WebCaller key = middleware::PageCaller(r);
    core::App& a = app;
    w.Stream([&a, &r, &w, saved, key, question] {
      sinks::CollectingPageSink sink(w, r);
      sink.OnToken("① 提取文本 开始=======================\n");
      a.RunWebCall("pdf_extract", {{"path", saved->path}, {"scene", "Q"}}, a.MaxOutput(), &sink, key);
      ::unlink(saved->path.c_str());
      // The size is announced before the cut: with 30000 bytes collected the page reads 30000,
      // though at most kAskTextLimit (24000) go to the question.
      sink.OnToken("② 提取结束，总共字节数：" + std::to_string(sink.Raw.size()) + " =============\n");
      // Cut on a character boundary so the question never ends in half a character.
      std::string text(CutUTF8(sink.Raw, kAskTextLimit));
      sink.OnToken("③ 用户提问：" + question + " \n④ ");
      a.RunWebCall("pdf_question", {{"pdf", text}, {"question", question}}, a.MaxOutput(), &sink, key);
    });
  }
};

}  // namespace

void Register(http::Router& r, core::App& app) {
  r.Post("/pdf2long", pdf2ImgH{app});
  r.Post("/pdf_extract_text", extractH{app});
  r.Post("/pdf_ask", pdfAskH{app});
}

void RegisterPages(http::Router& r, core::App& app) {
  r.Get("/pdf-ask.html", pages::Page(app, "pdf-ask.html"));
  r.Get("/t/pdf-to-image.html", pages::Page(app, "pdf-to-image.html"));
  r.Get("/t/pdf-extract-text.html", pages::Page(app, "pdf-extract-text.html"));
}

}  // namespace pdf_endpoints
