#include <unistd.h>

#include <filesystem>

#include "comd/resolve.h"
#include "eatx/multipart.h"
#include "eatxr/envelope.h"
#include "mpegx/ffmpeg.h"
#include "mw/mw.h"
#include "rqs/records.h"
#include "sayx/say.h"
#include "tair/tair.h"
#include "tools/text.h"
#include "wps/sinks.h"

namespace tair {

namespace {

// Removes a file when it goes out of scope (an empty path is left alone).
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

std::string cacheURL(const std::string& path) { return "/cache/" + std::filesystem::path(path).filename().string(); }

}  // namespace

eatx::Handler TextToMP3(duck::App& app) {
  return [&app](eatx::Request& r, eatx::Response& w) {
    rqs::TingTing in;
    if (!rqs::ValidBody(w, r, &in)) return;
    const auto ctx = base::Context::Background();
    const std::string dir = app.Dir();

    sayx::ResetVoices();
    sayx::Say say;
    auto [speech, serr] = tools::IsMostlyChinese(in.text) ? say.TingTing(ctx, in.text, dir)
                                                           : say.Samantha(ctx, in.text, dir);
    // The synthesiser's file goes on every way out, a half-written one too.
    RemoveOnExit speechFile{speech};
    if (serr) return eatxr::Error(w, r, serr);

    auto [ffmpeg, ferr] = mpegx::New("");
    if (ferr.Is(comd::ErrNotFound())) return eatxr::Error(w, r, base::Error::New("ffmpeg 未安装！brew install ffmpeg"));
    if (ferr) return eatxr::Error(w, r, base::Wrap("ffmpeg 检查失败: %v", ferr));

    auto [mp3, merr] = ffmpeg.Aiff2MP3(ctx, speech, dir);
    if (merr) {
      if (!mp3.empty()) ::unlink(mp3.c_str());
      return eatxr::Error(w, r, merr);
    }
    eatxr::Succeed(w, r, eatxr::Download{"", cacheURL(mp3)}.ToJson());
  };
}

eatx::Handler MP3ToText(duck::App& app) {
  return [&app](eatx::Request& r, eatx::Response& w) {
    eatx::Form form;
    if (eatx::ParseMultipartForm(r, 943718400, &form))
      return eatxr::BadRequest(w, r, "exceed upper limit 900MB");
    auto files = form.Files("file");
    if (files.empty()) return eatxr::BadRequest(w, r, "未找到上传文件");
    auto [path, err] = eatx::CacheFile(*files.front(), app.Dir());
    if (err) return eatxr::Error(w, r, err);
    // The saved copy lives until the stream has ended, however it ends.
    auto saved = std::make_shared<RemoveOnExit>();
    saved->path = path;
    std::string key = mw::ClientIPX(r);
    int32_t max = app.MaxOutput();
    w.Stream([&app, &r, &w, saved, key, max] {
      wps::qSink sink(w, r);
      app.CallCapWP("audio_extract", duck::D{{"path", saved->path}}, max, &sink, key);
    });
  };
}

void Register(eatx::Router& r, duck::App& app) {
  auto cc = std::make_shared<ConverterTable>();
  r.Post("/text_to_mp3", TextToMP3(app));
  r.Post("/mp3_to_text", MP3ToText(app));
  r.Post("/Chinese", Chinese(cc));
}

}  // namespace tair
