#pragma once
// Small text helpers: a Chinese-text test, ASCII control-code names and a
// Windows-1252 decoder. Stateless; safe from any thread.
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"

namespace util {

// True when Han ideographs make up at least half of the letters, numbers and
// Han characters of `text` (Unicode categories L and N, Han script). Spaces,
// punctuation and symbols count for neither; empty text is false.
bool IsMostlyChinese(std::string_view text);

// Code → name of the 33 ASCII control codes (0-31 and 127), built per call.
std::map<int, std::string> GetAsciCtrlM();

// Each byte is one Windows-1252 character; the five unassigned bytes become
// U+FFFD. Never fails today; the error is there for the callers' shape.
std::pair<std::string, base::Error> Win1252ToUTF8(std::string_view bytes);

}  // namespace util
