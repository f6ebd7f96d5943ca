// heic-decode <photo>: the primary image of a HEIC photo as PNG on standard
// output. Failures print "heic-decode: <why>" and exit 1. The process caps
// its own memory by what the photo declares, since libheif will allocate any
// canvas a file claims (a 500-byte overlay asks for gigabytes).
#include <libheif/heif.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "media/image/png_encoder.h"

namespace {

// Above any camera's photo; a 200-megapixel sensor writes JPEG.
constexpr int64_t kMaxPixels = 100'000'000;
// Sides up to this pass whatever the photo declares.
constexpr int64_t kMinSideLimit = 8192;
// The libraries, their threads' stacks and the coded data.
constexpr uint64_t kBaseBytes = 256ull << 20;
// Decoded planes, their RGB conversion and libde265's pictures, per pixel.
constexpr uint64_t kBytesPerPixel = 10;

int fail(const std::string& why) {
  std::fprintf(stderr, "heic-decode: %s\n", why.c_str());
  return 1;
}

#if defined(__SANITIZE_ADDRESS__)
#define HEIC_DECODE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEIC_DECODE_ASAN 1
#endif
#endif

// The address sanitizer reserves terabytes of shadow memory; its builds are
// bounded by its own options instead.
bool capMemory(uint64_t bytes) {
#ifdef HEIC_DECODE_ASAN
  (void)bytes;
  return true;
#else
  rlimit lim{bytes, bytes};
  return setrlimit(RLIMIT_DATA, &lim) == 0;
#endif
}

int decode(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return fail("cannot read the photo");
  if (!capMemory(kBaseBytes + uint64_t(st.st_size) + kBytesPerPixel * kMaxPixels)) return fail("cannot cap memory");

  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), heif_context_free);
  heif_error he = heif_context_read_from_file(ctx.get(), path, nullptr);
  if (he.code != heif_error_Ok) return fail(he.message);
  heif_image_handle* raw_handle = nullptr;
  he = heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
  if (he.code != heif_error_Ok) return fail(he.message);
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(raw_handle, heif_image_handle_release);
  const int64_t w = heif_image_handle_get_width(handle.get()), h = heif_image_handle_get_height(handle.get());
  if (w <= 0 || h <= 0 || w * h > kMaxPixels) return fail("image too large or empty");
  // A grid or overlay canvas may claim more than the image it makes: memory
  // for the declared pixels only, and no side far beyond the declared ones
  // (coded tiles reach past the picture's edge, so not the exact size).
  heif_context_set_maximum_image_size_limit(ctx.get(), int(std::max({w, h, kMinSideLimit})) + 1);
  if (!capMemory(kBaseBytes + uint64_t(st.st_size) + kBytesPerPixel * uint64_t(w * h)))
    return fail("cannot cap memory");

  heif_image* raw_img = nullptr;
  he = heif_decode_image(handle.get(), &raw_img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
  if (he.code != heif_error_Ok) return fail(he.message);
  std::unique_ptr<heif_image, void (*)(const heif_image*)> img(raw_img, heif_image_release);
  int stride = 0;
  const uint8_t* px = heif_image_get_plane_readonly(img.get(), heif_channel_interleaved, &stride);
  const int iw = heif_image_get_width(img.get(), heif_channel_interleaved);
  const int ih = heif_image_get_height(img.get(), heif_channel_interleaved);
  if (!px || iw <= 0 || ih <= 0) return fail("no decodable image");

  image::PNGEncoder png;
  auto sink = [](std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
      return base::Error::New("cannot write the picture");
    return base::Error();
  };
  base::Error err = png.Begin(iw, ih, image::PNGPixels::kRGB, {}, sink);
  if (!err) err = png.PushRows(px, ih, size_t(stride));
  if (!err) err = png.Finish();
  if (err) return fail(err.message());
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail("cannot write the picture");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: heic-decode <photo>");
  static char buf[1 << 16];
  std::setvbuf(stdout, buf, _IOFBF, sizeof buf);
  try {
    return decode(argv[1]);
  } catch (const std::bad_alloc&) {
    return fail("not enough memory for this photo");
  }
}
