#include "web/endpoints/images/convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>

#include "media/programs/resolve.h"
#include "web/responses/envelope.h"
#include "util/files/sniff.h"
#include "media/image/convert.h"
#include "media/inkscape/inkscape.h"
#include "web/endpoints/images/uploads.h"
#include "util/files/safe_name.h"
#include "util/files/unique_file.h"
#include "web/sinks/client_context.h"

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

// The client's name reduced to a safe stem (last element, clean UTF-8), so
// it names a file in the application directory and nothing outside it.
std::string OutputStem(const std::string& uploaded) { return files::SplitExtension(files::CleanName(uploaded)).first; }

// "/cache/<name>" with the name escaped for the URL.
std::string CacheURL(const std::string& name) { return "/cache/" + files::EscapePathSegment(name); }

// The extension Inkscape needs to import a sniffed bitmap; "" for anything
// else (an SVG or other document could name further files to pull in).
const char* BitmapExt(const std::string& type) {
  if (type == "image/png") return ".png";
  if (type == "image/jpeg") return ".jpg";
  if (type == "image/webp") return ".webp";
  return "";
}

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

namespace {

// The stored file's name; on failure the reply has been written and it is empty.
std::string convertUpload(http::Response& w, http::Request& r, const http::FileHeader& file, const std::string& format,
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
  // A client that hangs up stops its wait for the pixel budget.
  sinks::ClientContext client(w, r);
  if (auto err = image::ConvertImage(format, data, quality, &out, &fmt, client.Ctx())) {
    responses::Error(w, r, err);
    return "";
  }
  auto [saved, err] =
      files::WriteUnique(app.Dir(), OutputStem(file.Filename), "_" + std::to_string(NowMillis()), "." + fmt, out, 0644);
  if (err) {
    responses::Error(w, r, err);
    return "";
  }
  return saved.name;
}

bool Written(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace

std::string sharedImgC(http::Response& w, http::Request& r, const http::FileHeader& file, const std::string& format,
                       int quality, core::App& app) {
  std::string name = convertUpload(w, r, file, format, quality, app);
  return name.empty() ? "" : CacheURL(name);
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
  std::string head;
  if (auto err = file->ReadAll(&head)) {
    responses::Error(w, r, err);
    return;
  }
  const std::string type = detectType(head);
  head = std::string();
  const char* ext = BitmapExt(type);
  if (!*ext) {
    responses::BadRequest(w, r, "only support jpeg and png, current type is " + type);
    return;
  }
  auto [saved, err] = SaveUpload(*file, app.Dir(), "svg-input", "", ext);
  if (err) {
    responses::Error(w, r, err);
    return;
  }
  // Every file made here goes on the way out, but the SVG that is answered.
  struct Remove {
    std::vector<std::string> paths;
    ~Remove() { cleanTemps(paths); }
    void Keep(const std::string& p) { std::erase(paths, p); }
  } remove{{saved}};

  auto [ink, ierr] = inkscape::New("");
  if (ierr) {
    if (ierr.Is(programs::ErrNotFound()))
      responses::Error(w, r, base::Error::New("inkscape 未安装！brew install inkscape"));
    else
      responses::Error(w, r, base::Wrap("inkscape 检查失败: %v", ierr));
    return;
  }
  auto [out, oerr] = files::CreateUnique(app.Dir(), OutputStem(file->Filename), "_" + std::to_string(NowMillis()), ".svg", 0644);
  if (oerr) {
    responses::Error(w, r, oerr);
    return;
  }
  ::close(out.fd);  // Inkscape writes over our empty file
  remove.paths.push_back(out.path);
  // A client that hangs up kills Inkscape's process group.
  sinks::ClientContext client(w, r);
  auto convert = [&](const std::string& input) -> bool {
    if (auto cerr = ink.ConvertToSVG(client.Ctx(), input, out.path)) {
      responses::Error(w, r, cerr);
      return false;
    }
    return true;
  };
  if (!convert(saved)) return;
  if (Written(out.path)) {
    remove.Keep(out.path);
    responses::Succeed(w, r, responses::Download{"", CacheURL(out.name)}.ToJson());
    return;
  }
  // Some inputs only convert once they are PNG.
  std::string png = convertUpload(w, r, *file, "png", 90, app);
  if (png.empty()) return;
  remove.paths.push_back((std::filesystem::path(app.Dir()) / png).string());
  if (!convert(remove.paths.back())) return;
  if (!Written(out.path)) {
    responses::Error(w, r, base::Error::New("convert to svg: inkscape wrote no SVG"));
    return;
  }
  remove.Keep(out.path);
  responses::Succeed(w, r, responses::Download{"", CacheURL(out.name)}.ToJson());
}

}  // namespace image_endpoints
