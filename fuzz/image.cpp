// decodeImage on arbitrary bytes: an error or a picture whose pixel buffer
// matches its size; a decoded picture also converts.
#include <cstdlib>

#include "media/image/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  image::Image img;
  if (image::decodeImage(in, &img)) return 0;
  if (img.width <= 0 || img.height <= 0 || img.pix.size() != size_t(img.width) * img.height * 4) std::abort();
  if (size_t(img.width) * img.height <= 256 * 256) {
    std::string out, fmt;
    if (image::ConvertImage("png", in, 80, &out, &fmt)) std::abort();
  }
  return 0;
}
