#pragma once
// The small converters of the api/my group (all POST, envelope replies):
//   /b62          {input, action}: action 2 decodes Base62, else encodes the
//                 input's bytes as one big-endian integer; data {output};
//                 inputs over kMaxB62Input bytes are refused
//   /b64          {text}: Base64 to a file in the application directory; Download
//   /file2Base64  part "file" (at most 10 MiB); data {base64Data}
//   /gif2mp4      part "file" (a GIF): MP4 with ~/muro23/staticfs/mp3/summer.mp3 looped
//                 under it; flips the developer switch; Download
//   /mov2gif      part "file", field "target" (x1-x4); Download
//   /gen_image    {prompt, negative_prompt, width, height}: a fixed Download,
//                 no image generator is built in
// and the unlisted pages that use them. Requests share nothing but the
// directory; ffmpeg runs under the request's context (a hang-up kills it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/base/error.h"
#include "core/interfaces/app.h"
#include "web/http/router.h"

namespace converter_endpoints {

// The longest Base62 input (bytes to encode or digits to decode); GMP
// converts this much in well under a second.
inline constexpr size_t kMaxB62Input = 1 << 20;

// The largest file /file2Base64 encodes: 10 MiB.
inline constexpr int64_t kMaxFile2Base64 = 10485760;

// Base62 of the bytes of `input` read as one big-endian unsigned integer.
std::string EncodeBytes(const std::string& input);
// The minimal big-endian bytes of a Base62 number (none for zero).
std::pair<std::string, base::Error> DecodeBytes(const std::string& input);

// "x2" → 2, "x3" → 3, "x4" → 4, anything else → 1.
int GifLevel(const std::string& target);

// The address gen_image always answers.
inline constexpr const char* kGenImageURL = "/cache/2c68aac0833ff302cdb382262be644a9_1792109167212.jpeg";

// The six endpoints on the current (api/my) router.
void Register(http::Router& r, core::App& app);
// The unlisted pages: /mysterious/{b62,b64,base64,mp4,gif,pic}-439f99.html.
void RegisterPages(http::Router& r, core::App& app);

}  // namespace converter_endpoints
