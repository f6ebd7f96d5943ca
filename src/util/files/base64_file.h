#pragma once
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"

namespace files {

// Decodes standard Base64 `text` and writes the bytes to a new file of `dir`,
// <unix seconds>_<random suffix><extension of the sniffed type, or "bin">,
// mode 0644, created exclusively (see unique_file.h). Returns the path. A
// file that could not be written whole is removed. Errors: "base64 decoding
// failed: %w", "write file failed: %w".
std::pair<std::string, base::Error> Base64File(std::string_view text, const std::string& dir);

}  // namespace files
