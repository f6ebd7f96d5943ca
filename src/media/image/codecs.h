#pragma once
// Encoders and decoders over byte buffers. Every failure comes back as an
// error value whose text names the codec ("png: ...", "jpeg: ...").
// Stateless; safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "media/image/image.h"

namespace image {

// Decoders refuse pictures above this many pixels (1 GiB of RGBA) before
// allocating: a header of a few bytes can claim gigapixels. Below it, each
// decoded picture waits for its pixels on the shared budget (image.h), under
// `ctx`, and holds them while it lives.
inline constexpr int64_t kMaxPixels = int64_t(1) << 28;
inline bool TooLarge(int64_t w, int64_t h) { return w > 0 && h > 0 && w * h > kMaxPixels; }

// zlib levels: -1 is zlib's default, 9 the best compression.
inline constexpr int kPNGDefaultCompression = -1;
inline constexpr int kPNGBestCompression = 9;

base::Error DecodePNG(std::string_view data, Image* out, const base::Context& ctx = base::Context::Background());
// Opaque pictures are written as RGB, others as RGBA.
base::Error EncodePNG(const Image& img, int compression, std::string* out);

// With `min_pixels` above 0 the picture may come out scaled down by 2, 4 or
// 8 (libjpeg's DCT scaling, so the full size is never held) while it keeps
// at least that many pixels.
base::Error DecodeJPEG(std::string_view data, Image* out, const base::Context& ctx = base::Context::Background(),
                       int64_t min_pixels = 0);
// Baseline JPEG, quality 1-100. Transparent parts come out dark, as the
// colours are taken premultiplied by their alpha.
base::Error EncodeJPEG(const Image& img, int quality, std::string* out);

// The first frame, placed on the logical screen.
base::Error DecodeGIF(std::string_view data, Image* out, const base::Context& ctx = base::Context::Background());

base::Error DecodeWebP(std::string_view data, Image* out, const base::Context& ctx = base::Context::Background());
// Lossy WebP at `quality` on libwebp's 0-100 scale; colours under fully
// transparent pixels are not kept.
base::Error EncodeWebP(const Image& img, float quality, std::string* out);

}  // namespace image
