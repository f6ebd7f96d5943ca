/*
 * Cleans file names sent by clients and builds names that keep within a byte limit. CleanName
 * takes the last path element and walks it with Decode, replacing malformed bytes and leaving out
 * the characters that Dropped lists. SplitExtension and FitName take a name apart and join it
 * again, shortening only the stem.
 */
#include "util/files/safe_name.h"

namespace files {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bidirectional controls can make a name display in another order than it is stored, so they go
// together with the control codes.
bool Dropped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when invalid.
size_t Decode(std::string_view s, size_t i, char32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t n;
  char32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    // C0 and C1 are not accepted as lead bytes because they could only begin overlong forms.
    n = 2, v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07;
  } else {
    return 0;
  }
  // Refuses a sequence cut off by the end of the text, and so keeps b(k) inside s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
    v = (v << 6) | (b(k) & 0x3F);
  }
  // overlong forms, surrogates and values past U+10FFFF
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

}  // namespace

std::string CleanName(std::string_view client_name) {
  size_t sep = client_name.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? client_name : client_name.substr(sep + 1);
  std::string out;
  out.reserve(base.size());
  for (size_t i = 0; i < base.size();) {
    char32_t cp = 0;
    size_t n = Decode(base, i, &cp);
    if (n == 0) {
      out += kReplacement;
      // Skipping a single byte keeps a valid character that follows the bad one.
      ++i;
      continue;
    }
    if (!Dropped(cp)) out.append(base.substr(i, n));
    i += n;
  }
  return out;
}

std::pair<std::string, std::string> SplitExtension(std::string_view name) {
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || name.size() - dot > kMaxExtBytes) return {std::string(name), ""};
  // "a.tar.gz" gives "a.tar" and ".gz"; ".env" gives an empty stem.
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string FitName(std::string_view stem, std::string_view middle, std::string_view ext) {
  size_t fixed = middle.size() + ext.size();
  // The test keeps the unsigned subtraction from wrapping.
  size_t room = fixed >= kMaxNameBytes ? 0 : kMaxNameBytes - fixed;
  if (stem.size() > room) {
    // stem[cut] is the first byte left out. With three-byte characters and room for 4, the cut
    // moves back to 3.
    size_t cut = room;
    // back to the start of a character (never inside a UTF-8 sequence)
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem = stem.substr(0, cut);
  }
  std::string out;
  out.reserve(stem.size() + fixed);
  out.append(stem).append(middle).append(ext);
  return out;
}

std::string EscapePathSegment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    // Bytes from 0x80 up are not plain, so U+00E9 becomes "%C3%A9".
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace files
