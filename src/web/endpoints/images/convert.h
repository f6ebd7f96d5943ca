#pragma once
// The image-converter endpoint: PNG, JPEG and WebP through mgc, SVG through
// Inkscape. The result stays in the application directory; the reply is a
// Download with the /cache/ address.
#include <string>
#include <string_view>

#include "base/error.h"
#include "duck/app.h"
#include "eatx/multipart.h"
#include "eatx/request.h"
#include "eatx/response.h"

namespace timg {

inline constexpr int64_t kConvertFormMemory = 104857600;  // 100 MB

struct imgConvertH {
  duck::App& app;
  void operator()(eatx::Request& r, eatx::Response& w) const;
};

// The form's quality: 1-100 as given, anything else (0, 101, a word, none) 90.
int QualityOf(const std::string& field);

// The MIME type sniffed from the upload's first 512 bytes.
std::string detectType(std::string_view upload);

// Converts `file` and saves it; on failure the reply has been written and
// the address is empty.
std::string sharedImgC(eatx::Response& w, eatx::Request& r, const eatx::FileHeader& file, const std::string& format,
                       int quality, duck::App& app);

// "<stem>_<ms>.<format>" in the application directory, mode 0644.
std::pair<std::string, base::Error> saveConvertedImage(std::string_view bytes, const std::string& uploaded,
                                                       const std::string& format, duck::App& app);

void pngToSVG(duck::App& app, eatx::Response& w, eatx::Request& r, const eatx::Form& form);

}  // namespace timg
