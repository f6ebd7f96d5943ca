/*
 * Converts between WebP bytes and RGBA pictures with libwebp. Decoding reads the header first, so
 * size limits and memory are settled before any pixel is decoded; encoding is lossy and collects
 * its output in a memory writer that is copied out at the end. Both directions leave the caller's
 * output untouched on failure and report the failure as a text error.
 */
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstring>

#include "media/image/codecs.h"

namespace image {

namespace {

const char* StatusText(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
    default: return "unknown error";
  }
}

const char* EncodeErrorText(WebPEncodingError e) {
  switch (e) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY: return "out of memory";
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "bitstream out of memory";
    case VP8_ENC_ERROR_NULL_PARAMETER: return "null parameter";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "invalid configuration";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "bad dimension";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "partition 0 overflow";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "partition overflow";
    case VP8_ENC_ERROR_BAD_WRITE: return "bad write";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "file too big";
    case VP8_ENC_ERROR_USER_ABORT: return "user abort";
    default: return "unknown error";
  }
}

}  // namespace

base::Error DecodeWebP(std::string_view data, Image* out, const base::Context& ctx) {
  auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  WebPBitstreamFeatures feat;
  VP8StatusCode st = WebPGetFeatures(bytes, data.size(), &feat);
  if (st != VP8_STATUS_OK) return base::Error::New(std::string("webp: ") + StatusText(st));
  // Checked ahead of the area arithmetic and the allocation, since the dimensions come from the
  // input.
  if (TooLarge(feat.width, feat.height)) return base::Error::New("webp: image too large");
  // Lossless pictures are decoded through a whole-picture buffer of libwebp's
  // own; lossy ones with alpha keep a plane of it.
  const int64_t area = int64_t(feat.width) * feat.height;
  // Counted in pixels of four bytes: format 2 is lossless, and an alpha plane takes one byte per
  // pixel, a quarter. At 1000x800 that is 800000 for lossless, 200000 for lossy with alpha, 0 for
  // plain lossy.
  const int64_t working = feat.format == 2 ? area : feat.has_alpha ? area / 4 : 0;
  Image res;
  if (auto err = Allocate(ctx, feat.width, feat.height, &res, working)) return base::Wrap("webp: %w", err);
  // The stride is four bytes per pixel, with no padding between rows.
  if (!WebPDecodeRGBAInto(bytes, data.size(), res.pix.data(), res.pix.size(), res.width * 4))
    return base::Error::New("webp: decoding failed");
  *out = std::move(res);
  return {};
}

base::Error EncodeWebP(const Image& img, float quality, std::string* out) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) return base::Error::New("webp: library version mismatch");
  config.lossless = 0;
  config.quality = quality;
  // Colour under fully transparent pixels may change, which compresses better.
  config.exact = 0;
  if (!WebPValidateConfig(&config)) return base::Error::New("webp: invalid configuration");
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return base::Error::New("webp: library version mismatch");
  // Import then converts to YUV, the form lossy encoding works on.
  pic.use_argb = 0;
  pic.width = img.width;
  pic.height = img.height;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  // Declared after both objects are initialised, so every return from here on frees them, and the
  // copy into out happens before that.
  struct Cleanup {
    WebPPicture* p;
    WebPMemoryWriter* w;
    ~Cleanup() {
      WebPPictureFree(p);
      WebPMemoryWriterClear(w);
    }
  } cleanup{&pic, &writer};
  // Needs width and height already set; it allocates the picture's planes.
  if (!WebPPictureImportRGBA(&pic, img.pix.data(), img.width * 4))
    return base::Error::New(std::string("webp: ") + EncodeErrorText(pic.error_code));
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  if (!WebPEncode(&config, &pic)) return base::Error::New(std::string("webp: ") + EncodeErrorText(pic.error_code));
  out->assign(reinterpret_cast<const char*>(writer.mem), writer.size);
  return {};
}

}  // namespace image
