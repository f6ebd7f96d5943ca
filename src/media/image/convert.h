#pragma once
// Converting an uploaded picture to PNG, JPEG or WebP for the converter tool.
// Stateless; safe from any thread. Failure texts are shown to the user as they
// are (their spelling is part of the program's interface).
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "media/image/image.h"

namespace image {

// Decodes PNG, JPEG, GIF (first frame) or WebP chosen by the data's signature;
// when that fails, tries WebP once more and reports
// "failed to decode image: %v" with libwebp's failure. The picture waits for
// its pixels under `ctx`; a refusal of the budget is reported as it is.
// `min_pixels` lets a JPEG come out smaller (see DecodeJPEG).
base::Error decodeImage(std::string_view data, image::Image* out,
                        const base::Context& ctx = base::Context::Background(), int64_t min_pixels = 0);

// `format` is "png" (best compression), "jpeg" (baseline at `quality`) or
// "webp" (lossy at `quality`); anything else, "jpg" too, is "wrong format".
// On success `out` holds the encoded bytes and `out_format` the format name.
base::Error ConvertImage(const std::string& format, std::string_view upload, int quality, std::string* out,
                         std::string* out_format, const base::Context& ctx = base::Context::Background());

}  // namespace image
