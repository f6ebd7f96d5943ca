#pragma once
// Standard Base64 (RFC 4648 alphabet with padding).
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"

namespace files {

std::string Base64Encode(std::string_view bytes);

// Strict: padding required, no characters outside the alphabet; CR and LF are
// skipped. Fails with "illegal base64 data at input byte %d".
std::pair<std::string, base::Error> Base64Decode(std::string_view text);

}  // namespace files
