#include <unistd.h>

#include <filesystem>

#include "media/programs/resolve.h"
#include "web/http/multipart.h"
#include "web/responses/envelope.h"
#include "media/ffmpeg/ffmpeg.h"
#include "web/middleware/middleware.h"
#include "web/requests/records.h"
#include "media/speech/say.h"
#include "web/endpoints/audio/routes.h"
#include "web/endpoints/images/uploads.h"
#include "util/common/text.h"
#include "web/sinks/client_context.h"
#include "web/sinks/sinks.h"

namespace audio_endpoints {

namespace {

// Removes a file when it goes out of scope (an empty path is left alone).
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

std::string cacheURL(const std::string& path) { return "/cache/" + std::filesystem::path(path).filename().string(); }

// Unicode characters in UTF-8 text, as the page counts them.
size_t Characters(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

http::Handler TextToMP3(core::App& app) {
  return [&app](http::Request& r, http::Response& w) {
    requests::TingTing in;
    if (!requests::ValidBody(w, r, &in)) return;
    if (Characters(in.text) > static_cast<size_t>(kMaxText))
      return responses::BadRequest(w, r, "text too long: at most " + std::to_string(kMaxText) + " characters");
    // A client that hangs up stops espeak-ng and ffmpeg (their process groups).
    sinks::ClientContext client(w, r);
    const base::Context& ctx = client.Ctx();
    const std::string dir = app.Dir();

    speech::ResetVoices();
    speech::Say say;
    auto [speech, serr] = util::IsMostlyChinese(in.text) ? say.TingTing(ctx, in.text, dir)
                                                           : say.Samantha(ctx, in.text, dir);
    // The synthesiser's file goes on every way out, a half-written one too.
    RemoveOnExit speechFile{speech};
    if (serr) return responses::Error(w, r, serr);

    auto [ffmpeg, ferr] = ffmpeg::New("");
    if (ferr.Is(programs::ErrNotFound())) return responses::Error(w, r, base::Error::New("ffmpeg 未安装！brew install ffmpeg"));
    if (ferr) return responses::Error(w, r, base::Wrap("ffmpeg 检查失败: %v", ferr));

    auto [mp3, merr] = ffmpeg.Aiff2MP3(ctx, speech, dir);
    if (merr) return responses::Error(w, r, merr);
    responses::Succeed(w, r, responses::Download{"", cacheURL(mp3)}.ToJson());
  };
}

http::Handler MP3ToText(core::App& app) {
  return [&app](http::Request& r, http::Response& w) {
    http::Form form;
    if (http::ParseMultipartForm(r, 943718400, &form))
      return responses::BadRequest(w, r, "exceed upper limit 900MB");
    auto files = form.Files("file");
    if (files.empty()) return responses::BadRequest(w, r, "未找到上传文件");
    // ffmpeg is told which demuxers it may use, so the client's name decides nothing.
    auto [path, err] = image_endpoints::SaveUpload(*files.front(), app.Dir(), "upload", "", "");
    if (err) return responses::Error(w, r, err);
    // The saved copy lives until the stream has ended, however it ends.
    auto saved = std::make_shared<RemoveOnExit>();
    saved->path = path;
    core::WebCaller key = middleware::PageCaller(r);
    int32_t max = app.MaxOutput();
    w.Stream([&app, &r, &w, saved, key, max] {
      sinks::CollectingPageSink sink(w, r);
      app.RunWebCall("audio_extract", core::Payload{{"path", saved->path}}, max, &sink, key);
    });
  };
}

void Register(http::Router& r, core::App& app) {
  auto cc = std::make_shared<ConverterTable>();
  r.Post("/text_to_mp3", TextToMP3(app));
  r.Post("/mp3_to_text", MP3ToText(app));
  r.Post("/Chinese", Chinese(cc));
}

}  // namespace audio_endpoints
