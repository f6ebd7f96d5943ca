/*
 * Stacks pictures top-down at the left edge, either into one RGBA canvas or straight into a PNG
 * stream. The canvas versions find the widest width and the summed height first, then copy rows
 * into zeroed memory, so uncovered pixels stay transparent. PNGStack needs Begin with all the
 * sizes, one Add per announced part in the same order, then Finish; it passes rows on to its
 * PNGEncoder.
 */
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
    // Rows are copied one at a time because a narrower input has a shorter stride than the canvas.
    for (int y = 0; y < im.height; ++y) std::memcpy(canvas.Row(y0 + y), im.Row(y), static_cast<size_t>(im.width) * 4);
    y0 += im.height;
  }
  return canvas;
}

namespace {

// Width and height from a PNG's header chunk, which always comes first.
bool PNGSize(const std::string& data, int* w, int* h) {
  static const char kSig[] = "\x89PNG\r\n\x1a\n";
  // The 8-byte signature is followed by the chunk's length at 8, its type at 12, the width at 16
  // and the height at 20, so 24 bytes are enough.
  if (data.size() < 24 || data.compare(0, 8, kSig, 8) != 0 || data.compare(12, 4, "IHDR") != 0) return false;
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(data[at + i]);
    return v;
  };
  // The values are big-endian: bytes 00 00 04 B0 give 1200.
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
  // Summed in 64 bits, so the limit check after the loop sees the true total even when it does not
  // fit an int.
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
      // This scope frees the compressed file before the rows are copied.
      std::string data;
      if (auto err = ReadFileBytes(p, &data)) return err;
      if (auto err = DecodePNG(data, &im)) return err;
    }
    // The files are read a second time here and may differ from the first pass; without this check
    // a larger page would be copied past the canvas.
    if (im.width > width || y0 + int64_t(im.height) > height) return base::Error::New("png changed while merging: " + p);
    for (int y = 0; y < im.height; ++y) std::memcpy(canvas.Row(y0 + y), im.Row(y), static_cast<size_t>(im.width) * 4);
    y0 += im.height;
  }
  *out = std::move(canvas);
  return {};
}

base::Error PNGStack::Begin(const std::vector<Size>& parts, bool alpha, int level, PNGEncoder::Sink sink) {
  if (parts.empty()) return base::Error::New("no images to merge");
  int64_t height = 0;
  width_ = 0;
  for (const Size& p : parts) {
    if (p.width <= 0 || p.height <= 0) return base::Error::New("png: invalid image size");
    // The first part has nothing to compare with. Widths 100, 100, 80 switch alpha on at the third
    // part, and 80, 100 at the second.
    if (width_ && p.width != width_) alpha = true;  // the narrower bands stay transparent
    width_ = std::max(width_, p.width);
    height += p.height;
  }
  parts_ = parts;
  alpha_ = alpha;
  PNGEncoder::Options opt;
  opt.level = level;
  return enc_.Begin(width_, height, alpha ? PNGPixels::kRGBA : PNGPixels::kRGB, opt, std::move(sink));
}

base::Error PNGStack::Add(const Image& part) {
  if (next_ >= parts_.size()) return base::Error::New("png: more images than announced");
  const Size want = parts_[next_];
  if (part.width != want.width || part.height != want.height)
    return base::Error::New("png: image " + std::to_string(next_ + 1) + " is " + std::to_string(part.width) + "x" +
                            std::to_string(part.height) + ", announced as " + std::to_string(want.width) + "x" +
                            std::to_string(want.height));
  ++next_;
  // The picture's memory already has the output's layout here, so it goes to the encoder without a
  // copy in between.
  if (alpha_ && part.width == width_) return enc_.PushRows(part.pix.data(), part.height, size_t(part.width) * 4);
  // Rows in bands: RGB taken out of RGBA, or an RGBA row padded with transparent black.
  constexpr int kBand = 64;
  const size_t out_px = alpha_ ? 4 : 3, stride = size_t(width_) * out_px;
  // Reused for each band of the part. A narrower part overwrites the same leading bytes of each
  // row, so the padding to its right remains zero.
  std::vector<uint8_t> band(stride * kBand, 0);
  for (int y0 = 0; y0 < part.height; y0 += kBand) {
    // The last band may be shorter: 150 rows go out as 64, 64 and 22.
    const int n = std::min(kBand, part.height - y0);
    for (int y = 0; y < n; ++y) {
      const uint8_t* src = part.Row(y0 + y);
      uint8_t* dst = band.data() + size_t(y) * stride;
      if (alpha_) {
        std::memcpy(dst, src, size_t(part.width) * 4);
      } else {
        for (int x = 0; x < part.width; ++x, src += 4, dst += 3) dst[0] = src[0], dst[1] = src[1], dst[2] = src[2];
      }
    }
    if (auto err = enc_.PushRows(band.data(), n, stride)) return err;
  }
  return {};
}

base::Error PNGStack::Finish() {
  // Checked before the encoder is finished, so the failure counts pictures rather than rows.
  if (next_ != parts_.size())
    return base::Error::New("png: " + std::to_string(parts_.size() - next_) + " images missing from the stack");
  return enc_.Finish();
}

}  // namespace image
