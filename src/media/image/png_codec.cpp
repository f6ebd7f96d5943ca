/*
 * Decodes PNG data to RGBA with libpng's simplified API and encodes a picture by running it
 * through a PNGStack. Both build their result in a local and move it to the caller's object only
 * on success.
 */
#include <png.h>

#include <cstring>

#include "media/image/codecs.h"
#include "media/image/merge.h"

namespace image {

base::Error DecodePNG(std::string_view data, Image* out, const base::Context& ctx) {
  static const unsigned char kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (data.size() < 8 || std::memcmp(data.data(), kSig, 8) != 0)
    return base::Error::New("png: invalid format: not a PNG file");
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size()))
    return base::Error::New(std::string("png: ") + img.message);
  // libpng converts palette, grey and 16-bit sources to this layout, so the pixel buffer needs 4
  // bytes per pixel whatever the file holds.
  img.format = PNG_FORMAT_RGBA;
  if (TooLarge(img.width, img.height)) {
    // Once the header has been read, img owns libpng state that an early exit must release.
    png_image_free(&img);
    return base::Error::New("png: image too large");
  }
  Image res;
  if (auto err = Allocate(ctx, static_cast<int>(img.width), static_cast<int>(img.height), &res)) {
    png_image_free(&img);
    return base::Wrap("png: %w", err);
  }
  // A row stride of 0 means tightly packed rows, which is how Image stores them.
  if (!png_image_finish_read(&img, nullptr, res.pix.data(), 0, nullptr)) {
    std::string msg = std::string("png: ") + img.message;
    png_image_free(&img);
    return base::Error::New(msg);
  }
  *out = std::move(res);
  return {};
}

// A stack of one: opaque pictures go out as RGB, as the alpha bytes would cost
// time and space for nothing.
base::Error EncodePNG(const Image& img, int compression, std::string* out) {
  if (img.width <= 0 || img.height <= 0) return base::Error::New("png: invalid image size");
  std::string buf;
  auto sink = [&buf](std::string_view b) {
    buf.append(b);
    // An empty error tells the encoder that the bytes were taken.
    return base::Error();
  };
  PNGStack stack;
  if (auto err = stack.Begin({{img.width, img.height}}, !img.Opaque(), compression, sink)) return err;
  if (auto err = stack.Add(img)) return err;
  if (auto err = stack.Finish()) return err;
  *out = std::move(buf);
  return {};
}

}  // namespace image
