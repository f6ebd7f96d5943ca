/*
 * Turns a HEIC file into PNG bytes in memory with libheif and libpng. The primary image's declared
 * size is checked before its pixels are decoded to packed RGB, which then go to the encoder row by
 * row. pngWrite gathers the output in a string that reaches *out only when the PNG is complete, so
 * a failed call leaves *out as it was.
 */
#include <libheif/heif.h>
#include <png.h>

#include <memory>

#include "engine/model/media.h"

namespace engine {
namespace {

// 12000 x 8000 (96 million) passes and 12000 x 9000 (108 million) is refused; at three bytes a
// pixel the limit means about 300 MB of RGB.
constexpr int64_t kHeicMaxPixels = 100'000'000;

// Same wording as the converter tool's failure on other systems, so callers
// and users see one message whatever does the conversion.
base::Error convertFailed(const std::string& why) {
  return base::Error::New("sips 执行失败: " + why + ", stderr: ");
}

void pngWrite(png_structp png, png_bytep data, png_size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}

}  // namespace

base::Error convertHEICToPNG(const std::string& path, std::string* out) {
  // Declared first so that it is destroyed last, after the handle and the image.
  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), heif_context_free);
  heif_error he = heif_context_read_from_file(ctx.get(), path.c_str(), nullptr);
  if (he.code != heif_error_Ok) return convertFailed(he.message);
  heif_image_handle* raw_handle = nullptr;
  he = heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
  if (he.code != heif_error_Ok) return convertFailed(he.message);
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(raw_handle, heif_image_handle_release);
  // The declared size decides the allocation: a few bytes can claim gigapixels.
  // 100 megapixels is well above any camera's photo.
  int64_t declared = int64_t(heif_image_handle_get_width(handle.get())) * heif_image_handle_get_height(handle.get());
  if (declared <= 0 || declared > kHeicMaxPixels) return convertFailed("image too large or empty");
  heif_image* raw_img = nullptr;
  he = heif_decode_image(handle.get(), &raw_img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
  if (he.code != heif_error_Ok) return convertFailed(he.message);
  std::unique_ptr<heif_image, void (*)(const heif_image*)> img(raw_img, heif_image_release);
  int stride = 0;
  // Rows may be padded, so the stride and not 3 * w leads to the next one: with w = 10 and a
  // stride of 32, row 2 starts at byte 64, not 60.
  const uint8_t* px = heif_image_get_plane_readonly(img.get(), heif_channel_interleaved, &stride);
  int w = heif_image_get_width(img.get(), heif_channel_interleaved);
  int h = heif_image_get_height(img.get(), heif_channel_interleaved);
  if (!px || w <= 0 || h <= 0) return convertFailed("no decodable image");

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return base::Wrap("读取临时文件失败: %w", base::Error::New("png encoder unavailable"));
  }
  std::string bytes;
  // Without error callbacks libpng reports a failure by jumping back here. bytes is built before
  // this point, so the jump skips no destructor.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return base::Wrap("读取临时文件失败: %w", base::Error::New("png encoding failed"));
  }
  png_set_write_fn(png, &bytes, pngWrite, nullptr);
  png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < h; y++) png_write_row(png, const_cast<png_bytep>(px + size_t(y) * size_t(stride)));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  *out = std::move(bytes);
  return {};
}

}  // namespace engine
