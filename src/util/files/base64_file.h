#pragma once
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"

namespace files {

// Decodes standard Base64 `text` and writes the bytes to `dir`/<unix seconds>
// <extension of the sniffed type, or "bin"> with mode 0644, replacing a file of
// that name. Returns the path. Errors: "base64 decoding failed: %w",
// "write file failed: %w".
std::pair<std::string, base::Error> Base64File(std::string_view text, const std::string& dir);

}  // namespace files
