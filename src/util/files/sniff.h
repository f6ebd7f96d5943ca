#pragma once
// Content sniffing after the WHATWG MIME Sniffing Standard, the way HTTP
// servers guess a response's type: HTML/XML/PDF/PostScript signatures, BOMs,
// images, audio/video, fonts, archives, then text versus binary.
#include <string>
#include <string_view>

namespace files {

// Bytes looked at; callers may pass more, the rest is ignored.
inline constexpr size_t kSniffLen = 512;

// A MIME type such as "image/png" or "text/plain; charset=utf-8";
// "application/octet-stream" when nothing matches. Never fails.
std::string SniffContentType(std::string_view data);

}  // namespace files
