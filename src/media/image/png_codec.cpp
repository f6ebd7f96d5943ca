#include <png.h>

#include <cstring>

#include "media/image/codecs.h"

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
  img.format = PNG_FORMAT_RGBA;
  if (TooLarge(img.width, img.height)) {
    png_image_free(&img);
    return base::Error::New("png: image too large");
  }
  Image res;
  if (auto err = Allocate(ctx, static_cast<int>(img.width), static_cast<int>(img.height), &res)) {
    png_image_free(&img);
    return base::Wrap("png: %w", err);
  }
  if (!png_image_finish_read(&img, nullptr, res.pix.data(), 0, nullptr)) {
    std::string msg = std::string("png: ") + img.message;
    png_image_free(&img);
    return base::Error::New(msg);
  }
  *out = std::move(res);
  return {};
}

namespace {

struct WriteState {
  std::string* out;
  std::string error;
};

void WriteData(png_structp png, png_bytep data, png_size_t len) {
  auto* st = static_cast<WriteState*>(png_get_io_ptr(png));
  st->out->append(reinterpret_cast<const char*>(data), len);
}

void FlushData(png_structp) {}

void OnError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<WriteState*>(png_get_error_ptr(png));
  st->error = msg ? msg : "unknown error";
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

}  // namespace

base::Error EncodePNG(const Image& img, int compression, std::string* out) {
  if (img.width <= 0 || img.height <= 0) return base::Error::New("png: invalid image size");
  std::string buf;
  WriteState st{&buf, {}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, OnError, OnWarning);
  if (!png) return base::Error::New("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return base::Error::New("png: out of memory");
  }
  const bool opaque = img.Opaque();
  std::vector<uint8_t> rgb;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return base::Error::New("png: " + st.error);
  }
  png_set_write_fn(png, &st, WriteData, FlushData);
  png_set_compression_level(png, compression);
  png_set_IHDR(png, info, img.width, img.height, 8, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (opaque) rgb.resize(static_cast<size_t>(img.width) * 3);
  for (int y = 0; y < img.height; ++y) {
    const uint8_t* row = img.Row(y);
    if (opaque) {
      for (int x = 0; x < img.width; ++x) std::memcpy(&rgb[x * 3], row + x * 4, 3);
      png_write_row(png, rgb.data());
    } else {
      png_write_row(png, const_cast<uint8_t*>(row));
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  *out = std::move(buf);
  return {};
}

}  // namespace image
