#pragma once
// HEIC photos as PNG bytes, decoded by the heic-decode program beside the
// program's libraries (ZARU_HEIC_DECODER names another one).
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"

namespace heic {

// The primary image of the photo at `path` as PNG. Cancelling `ctx` ends the
// decoding. Failures read "sips 执行失败: <why>, stderr: ", as the converter
// tool's do elsewhere; `why` is the decoder's own words, never a path.
base::Error ToPNG(const base::Context& ctx, const std::string& path, std::string* out);

// Where the decoder is looked for.
std::string DecoderPath();

}  // namespace heic
