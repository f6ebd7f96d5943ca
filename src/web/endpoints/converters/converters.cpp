/*
 * Answers small conversion requests: Base62 and Base64 of posted data, ffmpeg runs on an uploaded
 * file, and a fixed image link. Helpers that can fail send the reply themselves, so a false from
 * saveUpload or findFFmpeg means the handler must return without writing more. The ffmpeg handlers
 * store the upload, look for ffmpeg, run it under the client's context and answer with a link
 * under /cache/. The stored upload is deleted when the handler returns; the result is left for the
 * client to fetch.
 */
#include <gmpxx.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "media/programs/resolve.h"
#include "web/http/multipart.h"
#include "web/responses/envelope.h"
#include "util/files/base64.h"
#include "util/files/base64_file.h"
#include "util/files/safe_name.h"
#include "media/ffmpeg/ffmpeg.h"
#include "web/endpoints/converters/routes.h"
#include "web/requests/records.h"
#include "util/common/base62.h"
#include "web/endpoints/images/uploads.h"
#include "web/sinks/client_context.h"

namespace converter_endpoints {

namespace {

// Keeps only the last path element, so "/data/a.mp4" becomes "/cache/a.mp4" and the directory is
// not shown to the client.
std::string cacheURL(const std::string& path) { return "/cache/" + std::filesystem::path(path).filename().string(); }

// Owns one file on disk and deletes it however the enclosing scope ends. An empty path means
// nothing has been stored, and then unlink is not called.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// ffmpeg, or the reply the converters give when it cannot be found.
bool findFFmpeg(http::Request& r, http::Response& w, ffmpeg::FFmpeg* out) {
  auto [ffmpeg, err] = ffmpeg::New("");
  // A missing program gets an install hint, while other lookup errors are reported with their
  // cause. *out is written only on success.
  if (err.Is(programs::ErrNotFound())) {
    responses::Error(w, r, base::Error::New("ffmpeg 未安装！brew install ffmpeg"));
    return false;
  }
  if (err) {
    responses::Error(w, r, base::Wrap("ffmpeg 检查失败: %v", err));
    return false;
  }
  *out = ffmpeg;
  return true;
}

// Parses the form, takes part "file" and stores it in the application
// directory (removed when `saved` goes). False when the reply has been sent.
bool saveUpload(core::App& app, http::Request& r, http::Response& w, int64_t max_memory, const char* too_large,
                http::Form* form, RemoveOnExit* saved) {
  if (http::ParseMultipartForm(r, max_memory, form)) {
    responses::BadRequest(w, r, too_large);
    return false;
  }
  auto files = form->Files("file");
  if (files.empty()) {
    responses::BadRequest(w, r, "未找到上传文件");
    return false;
  }
  // Our own name without the client's extension: ffmpeg is told which
  // demuxers it may use, so the name decides nothing.
  auto [path, err] = image_endpoints::SaveUpload(*files.front(), app.Dir(), "upload", "", "");
  if (err) {
    responses::Error(w, r, err);
    return false;
  }
  // Set only once the file is stored, so after the earlier returns the guard is still empty and
  // deletes nothing.
  saved->path = path;
  return true;
}

std::string homeDir() {
  // getenv gives null when HOME is unset, and a std::string must not be built from null, so that
  // case becomes an empty string.
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

void b62(http::Request& r, http::Response& w) {
  requests::B62 in;
  if (!requests::ValidBody(w, r, &in)) return;
  // Checked before converting, because the cost of big-number conversion grows faster than the
  // input length. Exactly 1048576 bytes still passes.
  if (in.input.size() > kMaxB62Input)
    return responses::BadRequest(w, r, "input too large: at most " + std::to_string(kMaxB62Input) + " bytes");
  std::string output;
  if (in.action == 2) {
    auto [bytes, err] = DecodeBytes(in.input);
    if (err) return responses::Error(w, r, err);
    output = std::move(bytes);
  } else {
    output = EncodeBytes(in.input);
  }
  responses::Succeed(w, r, responses::Json{{"output", output}});
}

http::Handler b64(core::App& app) {
  return [&app](http::Request& r, http::Response& w) {
    requests::Base64File in;
    if (!requests::ValidBody(w, r, &in)) return;
    auto [path, err] = files::Base64File(in.text, app.Dir());
    if (err) return responses::Error(w, r, err);
    // The reply carries the plain name, while the URL gets it escaped, so characters with a
    // meaning in URLs stay part of the name.
    std::string name = std::filesystem::path(path).filename().string();
    responses::Succeed(w, r, responses::Download{name, "/cache/" + files::EscapePathSegment(name)}.ToJson());
  };
}

void file2Base64(http::Request& r, http::Response& w) {
  http::Form form;
  if (http::ParseMultipartForm(r, kMaxFile2Base64, &form)) return responses::BadRequest(w, r, "exceed upper limit 10MB");
  auto files = form.Files("file");
  if (files.empty()) return responses::BadRequest(w, r, "未找到上传文件");
  // Larger parts were staged on disk; their Base64 would not fit the reply.
  if (files.front()->Size > kMaxFile2Base64) return responses::BadRequest(w, r, "exceed upper limit 10MB");
  std::string bytes;
  if (auto err = files.front()->ReadAll(&bytes)) return responses::Error(w, r, err);
  // Base64 turns 3 bytes into 4 characters, so a 10 MiB file makes a string of about 14 million.
  responses::Succeed(w, r, responses::Json{{"base64Data", files::Base64Encode(bytes)}});
}

http::Handler gif2mp4(core::App& app) {
  return [&app](http::Request& r, http::Response& w) {
    http::Form form;
    // Declared before the upload is stored, so later returns, such as a missing ffmpeg or a failed
    // merge, delete the stored GIF too.
    RemoveOnExit saved;
    // The platform's default allowance for a form held in memory: 32 MiB.
    if (!saveUpload(app, r, w, 32 << 20, "未找到上传文件", &form, &saved)) return;
    ffmpeg::FFmpeg ffmpeg;
    if (!findFFmpeg(r, w, &ffmpeg)) return;
    std::string track = homeDir() + "/muro23/staticfs/mp3/summer.mp3";
    sinks::ClientContext client(w, r);  // a hang-up kills ffmpeg
    auto [mp4, err] = ffmpeg.MergeGifWithMp3(client.Ctx(), saved.path, track, app.Dir());
    if (err) return responses::Error(w, r, err);
    // Reached only after a successful merge, so a failed request leaves the switch as it was.
    app.ToggleDeveloper();
    responses::Succeed(w, r, responses::Download{"", cacheURL(mp4)}.ToJson());
  };
}

http::Handler mov2gif(core::App& app) {
  return [&app](http::Request& r, http::Response& w) {
    http::Form form;
    RemoveOnExit saved;
    // 105906176 is 101 × 1048576, the limit the message names.
    if (!saveUpload(app, r, w, 105906176, "exceed upper limit 101MB", &form, &saved)) return;
    int level = GifLevel(form.Value("target"));
    ffmpeg::FFmpeg ffmpeg;
    if (!findFFmpeg(r, w, &ffmpeg)) return;
    sinks::ClientContext client(w, r);  // a hang-up kills ffmpeg
    auto [gif, err] = ffmpeg.MOV2GIF(client.Ctx(), saved.path, app.Dir(), level);
    if (err) return responses::Error(w, r, err);
    responses::Succeed(w, r, responses::Download{"", cacheURL(gif)}.ToJson());
  };
}

void genImage(http::Request& r, http::Response& w) {
  // The fields do not affect the answer, but a body that fails validation is still refused.
  requests::GenImg in;
  if (!requests::ValidBody(w, r, &in)) return;
  responses::Succeed(w, r, responses::Download{"", kGenImageURL}.ToJson());
}

}  // namespace

// Imports one-byte words, most significant first: "AB" is 0x41 0x42 and becomes 0x4142, or 16706.
// Empty input skips the import and encodes zero. Leading zero bytes add nothing to the number, so
// decoding does not bring them back.
std::string EncodeBytes(const std::string& input) {
  mpz_class n;
  if (!input.empty()) mpz_import(n.get_mpz_t(), input.size(), 1, 1, 1, 0, input.data());
  return util::Base62Encode(n);
}

std::pair<std::string, base::Error> DecodeBytes(const std::string& input) {
  auto [n, err] = util::Base62Decode(input);
  if (err) return {"", err};
  // Rounds the bit length up to whole bytes: 16706 has 15 bits, and (15 + 7) / 8 gives 2. GMP
  // reports one digit for zero, so one byte is reserved there; count stays 0 and the resize below
  // empties the string.
  std::string out((mpz_sizeinbase(n.get_mpz_t(), 2) + 7) / 8, '\0');
  size_t count = 0;
  if (n != 0) mpz_export(out.data(), &count, 1, 1, 1, 0, n.get_mpz_t());
  out.resize(count);
  return {out, {}};
}

int GifLevel(const std::string& target) {
  if (target == "x2") return 2;
  if (target == "x3") return 3;
  if (target == "x4") return 4;
  return 1;
}

// The handlers made from app keep a reference to it, so app must outlive the router.
void Register(http::Router& r, core::App& app) {
  r.Post("/gif2mp4", gif2mp4(app));
  r.Post("/mov2gif", mov2gif(app));
  r.Post("/file2Base64", file2Base64);
  r.Post("/b62", b62);
  r.Post("/gen_image", genImage);
  r.Post("/b64", b64(app));
}

}  // namespace converter_endpoints
