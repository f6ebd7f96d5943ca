#pragma once
#include <string>
#include <string_view>

namespace pdf_endpoints {

// The first `max_bytes` bytes of `text`, shortened by up to three bytes so
// that no UTF-8 character is cut in half.
std::string_view CutUTF8(std::string_view text, size_t max_bytes);

}  // namespace pdf_endpoints
