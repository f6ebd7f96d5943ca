#include "media/image/merge.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "media/image/codecs.h"
#include "media/image/file_bytes.h"

namespace image {

std::optional<Image> MergeVertically(const std::vector<Image>& images) {
  if (images.empty()) return std::nullopt;
  int width = 0, height = 0;
  for (const Image& im : images) {
    width = std::max(width, im.width);
    height += im.height;
  }
  Image canvas(width, height);
  int y0 = 0;
  for (const Image& im : images) {
    for (int y = 0; y < im.height; ++y) std::memcpy(canvas.Row(y0 + y), im.Row(y), static_cast<size_t>(im.width) * 4);
    y0 += im.height;
  }
  return canvas;
}

namespace {

// Width and height from a PNG's header chunk, which always comes first.
bool PNGSize(const std::string& data, int* w, int* h) {
  static const char kSig[] = "\x89PNG\r\n\x1a\n";
  if (data.size() < 24 || data.compare(0, 8, kSig, 8) != 0 || data.compare(12, 4, "IHDR") != 0) return false;
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(data[at + i]);
    return v;
  };
  uint32_t uw = be32(16), uh = be32(20);
  if (uw == 0 || uh == 0 || uw > 0x7fffffff || uh > 0x7fffffff) return false;
  *w = static_cast<int>(uw);
  *h = static_cast<int>(uh);
  return true;
}

}  // namespace

// The canvas is sized from the headers first and each page is decoded into it
// in turn, so only one decoded page is held beside the result.
base::Error MergeImagesFromFiles(const std::vector<std::string>& paths, Image* out) {
  if (paths.empty()) return base::Error::New("no images to merge");
  int width = 0;
  int64_t height = 0;
  for (const std::string& p : paths) {
    std::string data;
    if (auto err = ReadFileBytes(p, &data)) return err;
    int w = 0, h = 0;
    if (!PNGSize(data, &w, &h)) {
      Image im;  // not a readable header: the decoder names the fault
      if (auto err = DecodePNG(data, &im)) return err;
      w = im.width;
      h = im.height;
    }
    if (TooLarge(w, h)) return base::Error::New("png: image too large");  // as the decoder would say
    width = std::max(width, w);
    height += h;
  }
  if (height > 0x7fffffff) return base::Error::New("merged image too tall");
  Image canvas(width, static_cast<int>(height));
  int y0 = 0;
  for (const std::string& p : paths) {
    Image im;
    {
      std::string data;
      if (auto err = ReadFileBytes(p, &data)) return err;
      if (auto err = DecodePNG(data, &im)) return err;
    }
    if (im.width > width || y0 + int64_t(im.height) > height) return base::Error::New("png changed while merging: " + p);
    for (int y = 0; y < im.height; ++y) std::memcpy(canvas.Row(y0 + y), im.Row(y), static_cast<size_t>(im.width) * 4);
    y0 += im.height;
  }
  *out = std::move(canvas);
  return {};
}

}  // namespace image
