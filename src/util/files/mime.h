#pragma once
// Lookups in the system's extension-to-type table (/etc/mime.types), read
// once on first use. Thread-safe.
#include <string>
#include <string_view>

namespace files {

// The alphabetically first extension (with its dot) listed for the media type
// before any ";" (case and blanks ignored), else `fallback`.
std::string MimeExt(std::string_view content_type, std::string_view fallback);

// The type for an extension such as ".css" (case ignored); text types carry
// "; charset=utf-8". Empty when the table has none.
std::string TypeByExtension(std::string_view ext);

}  // namespace files
