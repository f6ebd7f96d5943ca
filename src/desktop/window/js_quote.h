#pragma once
// Text as a double-quoted JavaScript string literal that evaluates to exactly
// that text: quote and backslash escaped, \n \r \t, other controls and
// non-printable characters (U+2028/U+2029 among them) as hex escapes.
#include <string>
#include <string_view>

namespace desktop {

std::string JsQuote(std::string_view text);

}  // namespace desktop
