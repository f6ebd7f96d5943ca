#pragma once
// Content types: sniffing the first bytes of a body (the WHATWG signatures a
// web server meets most: HTML, XML, PDF, images, archives, media, text) and the
// extension table (built-in entries, then /etc/mime.types). Thread-safe.
#include <string>
#include <string_view>

namespace eatx {

// At most the first 512 bytes are considered; "application/octet-stream" when
// nothing fits, "text/plain; charset=utf-8" for text without a signature.
std::string DetectContentType(std::string_view data);

// Type for an extension with its dot (".css"); "" when unknown. Text types
// carry "; charset=utf-8".
std::string TypeByExtension(std::string_view ext);

}  // namespace eatx
