#pragma once
// URL text decoding: percent escapes in paths, and "a=1&b=x+y" query or
// form text into its pairs (in order, "+" as a space). Broken escapes are
// kept as they are.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

using Params = std::vector<std::pair<std::string, std::string>>;

// "%41" -> "A"; with `plus_is_space`, "+" -> " " as well.
std::string PercentDecode(std::string_view s, bool plus_is_space = false);

// Splits on "&", decodes keys and values; empty pieces are skipped.
Params ParseQueryText(std::string_view text);

}  // namespace http
