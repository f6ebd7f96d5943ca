/*
 * Independent text helpers: IsMostlyChinese classifies characters with ICU, GetAsciCtrlM builds a
 * map of control-code names, and Win1252ToUTF8 turns each byte into a code point for AppendUtf8 to
 * encode.
 */
#include "util/common/text.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <array>

namespace util {

bool IsMostlyChinese(std::string_view text) {
  long counted = 0, han = 0;
  for (int32_t i = 0, len = static_cast<int32_t>(text.size()); i < len;) {
    UChar32 c;
    U8_NEXT(text.data(), i, len, c);
    if (c < 0) continue;  // invalid UTF-8 stands for U+FFFD, a symbol
    UErrorCode status = U_ZERO_ERROR;
    bool is_han = uscript_getScript(c, &status) == USCRIPT_HAN && U_SUCCESS(status);
    bool letter_or_number = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
    if (is_han) ++han;
    // Han characters count even outside categories L and N, so han never exceeds counted.
    if (is_han || letter_or_number) ++counted;
  }
  // Doubling avoids a division and lets exactly half pass: 2 Han of 4 counted is true, 2 of 5 is
  // false.
  return counted > 0 && han * 2 >= counted;
}

std::map<int, std::string> GetAsciCtrlM() {
  static constexpr std::array<const char*, 32> kNames = {
      "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "TAB", "LF",
      "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
      "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  std::map<int, std::string> m;
  for (int i = 0; i < 32; ++i) m[i] = kNames[i];
  m[127] = "DEL";
  return m;
}

namespace {
// 0x80-0x9F; 0xFFFD marks the unassigned bytes.
constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// Writes one to three bytes, enough for the values up to 0xFFFD that Win1252ToUTF8 passes. 0x20AC
// takes the last branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
}  // namespace

std::pair<std::string, base::Error> Win1252ToUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Outside 0x80-0x9F a byte equals its Unicode code point, so only that range needs the table:
  // 0x80 reads kHigh[0], 0x20AC.
  for (unsigned char b : bytes) AppendUtf8(out, b >= 0x80 && b <= 0x9F ? kHigh[b - 0x80] : b);
  return {out, {}};
}

}  // namespace util
