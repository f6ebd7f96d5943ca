#include "web/endpoints/images/convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>

#include "media/programs/resolve.h"
#include "web/responses/envelope.h"
#include "util/files/sniff.h"
#include "media/image/file_bytes.h"
#include "media/image/convert.h"
#include "media/inkscape/inkscape.h"
#include "web/endpoints/images/uploads.h"
#include "util/common/path.h"

namespace image_endpoints {

namespace {

long long NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const http::FileHeader* FirstFile(const http::Form& form, const char* name) {
  auto files = form.Files(name);
  return files.empty() ? nullptr : files.front();
}

// The client's name reduced to its last element, so it names a file in the
// application directory and nothing outside it.
std::string OutputStem(const std::string& uploaded) { return Stem(BaseName(uploaded)); }

}  // namespace

int QualityOf(const std::string& field) {
  int q = 0;
  const char* b = field.data();
  const char* e = b + field.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, q);
  if (ec != std::errc() || p != e) q = 0;
  return q >= 1 && q <= 100 ? q : 90;
}

std::string detectType(std::string_view upload) { return files::SniffContentType(upload.substr(0, files::kSniffLen)); }

std::pair<std::string, base::Error> saveConvertedImage(std::string_view bytes, const std::string& uploaded,
                                                       const std::string& format, core::App& app) {
  std::string name = OutputStem(uploaded) + "_" + std::to_string(NowMillis()) + "." + format;
  std::string path = (std::filesystem::path(app.Dir()) / name).string();
  if (auto err = image::WriteFileBytes(path, bytes, 0644)) {
    ::unlink(path.c_str());
    return {"", err};
  }
  return {"/cache/" + name, {}};
}

std::string sharedImgC(http::Response& w, http::Request& r, const http::FileHeader& file, const std::string& format,
                       int quality, core::App& app) {
  std::string data;
  if (auto err = file.ReadAll(&data)) {
    responses::Error(w, r, err);
    return "";
  }
  const std::string type = detectType(data);
  if (type != "image/jpeg" && type != "image/png" && type != "image/webp") {
    responses::BadRequest(w, r, "only support jpeg and png, current type is " + type);
    return "";
  }
  std::string out, fmt;
  if (auto err = image::ConvertImage(format, data, quality, &out, &fmt)) {
    responses::Error(w, r, err);
    return "";
  }
  auto [url, err] = saveConvertedImage(out, file.Filename, fmt, app);
  if (err) {
    responses::Error(w, r, err);
    return "";
  }
  return url;
}

void imgConvertH::operator()(http::Request& r, http::Response& w) const {
  http::Form form;
  if (http::ParseMultipartForm(r, kConvertFormMemory, &form)) {
    responses::BadRequest(w, r, "exceed upper limit 100MB");
    return;
  }
  const std::string format = form.Value("format");
  if (format == "svg") {
    pngToSVG(app, w, r, form);
    return;
  }
  const http::FileHeader* file = FirstFile(form, "file");
  if (!file) {
    responses::BadRequest(w, r, "未找到上传文件");
    return;
  }
  std::string url = sharedImgC(w, r, *file, format, QualityOf(form.Value("quality")), app);
  if (url.empty()) return;
  responses::Succeed(w, r, responses::Download{"", url}.ToJson());
}

void pngToSVG(core::App& app, http::Response& w, http::Request& r, const http::Form& form) {
  const http::FileHeader* file = FirstFile(form, "file");
  if (!file) {
    responses::BadRequest(w, r, "未找到上传文件");
    return;
  }
  auto [saved, err] = http::CacheFile(*file, app.Dir());
  if (err) {
    responses::Error(w, r, err);
    return;
  }
  struct Remove {
    std::string p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{saved};

  auto [ink, ierr] = inkscape::New("");
  if (ierr) {
    if (ierr.Is(programs::ErrNotFound()))
      responses::Error(w, r, base::Error::New("inkscape 未安装！brew install inkscape"));
    else
      responses::Error(w, r, base::Wrap("inkscape 检查失败: %v", ierr));
    return;
  }
  const std::string out_name = OutputStem(file->Filename) + "_" + std::to_string(NowMillis()) + ".svg";
  const std::string out_path = (std::filesystem::path(app.Dir()) / out_name).string();
  // The request has no context of its own here; the conversion runs to its end.
  const base::Context ctx = base::Context::Background();
  if (auto cerr = ink.ConvertToSVG(ctx, saved, out_path)) {
    responses::Error(w, r, cerr);
    return;
  }
  std::string url;
  if (util::FPExists(out_path, false)) {
    url = "/cache/" + out_name;
  } else {
    // Some inputs only convert once they are PNG.
    std::string png_url = sharedImgC(w, r, *file, "png", 90, app);
    if (png_url.empty()) return;
    std::string png_path = (std::filesystem::path(app.Dir()) / png_url.substr(7)).string();
    if (auto cerr = ink.ConvertToSVG(ctx, png_path, out_path)) {
      responses::Error(w, r, cerr);
      return;
    }
    if (util::FPExists(out_path, false)) url = "/cache/" + out_name;
  }
  responses::Succeed(w, r, responses::Download{"", url}.ToJson());
}

}  // namespace image_endpoints
