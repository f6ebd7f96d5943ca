/*
 * Turns uploaded bytes into pixels and encodes them again in the requested format. The leading
 * bytes choose the decoder, a failed attempt falls back to WebP, and the decoded picture then goes
 * to one encoder.
 */
#include "media/image/convert.h"

#include "media/budget/pixels.h"
#include "media/image/codecs.h"

namespace image {

namespace {

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

base::Error DecodeBySignature(std::string_view data, image::Image* out, const base::Context& ctx,
                              int64_t min_pixels) {
  if (HasPrefix(data, "\x89PNG\r\n\x1a\n")) return image::DecodePNG(data, out, ctx);
  if (HasPrefix(data, "\xff\xd8")) return image::DecodeJPEG(data, out, ctx, min_pixels);
  if (HasPrefix(data, "GIF87a") || HasPrefix(data, "GIF89a")) return image::DecodeGIF(data, out, ctx);
  // Bytes 4 to 7 hold the RIFF size and are skipped. The length check comes first because
  // substr(8, 4) throws on data shorter than 8 bytes.
  if (data.size() >= 12 && HasPrefix(data, "RIFF") && data.substr(8, 4) == "WEBP") return image::DecodeWebP(data, out, ctx);
  return base::Error::New("image: unknown format");
}

}  // namespace

base::Error decodeImage(std::string_view data, image::Image* out, const base::Context& ctx, int64_t min_pixels) {
  auto first = DecodeBySignature(data, out, ctx, min_pixels);
  if (!first) return {};
  if (first.Is(budget::ErrPixelBudget())) return first;  // the data was fine; trying again would hide why
  // If this fails too, only its error is reported and the first one is dropped.
  if (auto err = image::DecodeWebP(data, out, ctx)) return base::Wrap("failed to decode image: %w", err);
  return {};
}

// The format is checked after decoding, so a broken upload with an unknown format reports the
// decoding failure.
base::Error ConvertImage(const std::string& format, std::string_view upload, int quality, std::string* out,
                         std::string* out_format, const base::Context& ctx) {
  image::Image img;
  if (auto err = decodeImage(upload, &img, ctx)) return base::Wrap("image.Decode failde: %w", err);
  // Encoding goes to a local buffer, so a failure leaves both outputs untouched.
  std::string bytes;
  if (format == "png") {
    if (auto err = image::EncodePNG(img, image::kPNGBestCompression, &bytes)) return base::Wrap("png.Encode failed: %w ", err);
  } else if (format == "jpeg") {
    if (auto err = image::EncodeJPEG(img, quality, &bytes)) return base::Wrap("jpeg.Encode failed: %w", err);
  } else if (format == "webp") {
    if (auto err = image::EncodeWebP(img, static_cast<float>(quality), &bytes)) return base::Wrap("webp.Encode failed: %w", err);
  } else {
    return base::Error::New("wrong format");
  }
  *out = std::move(bytes);
  *out_format = format;
  return {};
}

}  // namespace image
