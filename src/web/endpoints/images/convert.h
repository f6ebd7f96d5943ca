#pragma once
// The image-converter endpoint: PNG, JPEG and WebP through media/image, SVG through
// Inkscape (only sniffed bitmaps reach it, saved under our own name, and a
// hang-up kills it). The result stays in the application directory; the reply
// is a Download with the escaped /cache/ address.
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/interfaces/app.h"
#include "web/http/multipart.h"
#include "web/http/request.h"
#include "web/http/response.h"

namespace image_endpoints {

inline constexpr int64_t kConvertFormMemory = 104857600;  // 100 MB

struct imgConvertH {
  core::App& app;
  void operator()(http::Request& r, http::Response& w) const;
};

// The form's quality: 1-100 as given, anything else (0, 101, a word, none) 90.
int QualityOf(const std::string& field);

// The MIME type sniffed from the upload's first 512 bytes.
std::string detectType(std::string_view upload);

// Converts `file` and saves it as "<stem>_<ms>_<random suffix>.<format>" in
// the application directory (mode 0644, created exclusively; the stem is the
// client's name made safe and short enough). Returns the escaped /cache/
// address; on failure the reply has been written and the address is empty.
std::string sharedImgC(http::Response& w, http::Request& r, const http::FileHeader& file, const std::string& format,
                       int quality, core::App& app);

void pngToSVG(core::App& app, http::Response& w, http::Request& r, const http::Form& form);

}  // namespace image_endpoints
