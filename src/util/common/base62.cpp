#include "util/common/base62.h"

#include <unicode/utf8.h>

#include <algorithm>

namespace util {
namespace {
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

int DigitValue(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '0' && c <= '9') return 26 + (c - '0');
  if (c >= 'A' && c <= 'Z') return 36 + (c - 'A');
  return -1;
}
}  // namespace

std::string Base62Encode(const mpz_class& n) {
  if (n <= 0) return std::string(1, kAlphabet[0]);
  std::string out;
  mpz_class q = n;
  while (q != 0) {
    unsigned long r = mpz_fdiv_q_ui(q.get_mpz_t(), q.get_mpz_t(), 62);
    out += kAlphabet[r];
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::pair<mpz_class, base::Error> Base62Decode(std::string_view text) {
  mpz_class value = 0;
  for (int32_t i = 0, len = static_cast<int32_t>(text.size()); i < len;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, len, c);
    int d = c >= 0 && c < 0x80 ? DigitValue(static_cast<char>(c)) : -1;
    if (d < 0) {
      // Invalid UTF-8 is reported as the replacement character.
      std::string shown = c < 0 ? "\xEF\xBF\xBD" : std::string(text.substr(start, i - start));
      return {0, base::Error::New("invalid character: " + shown)};
    }
    value = value * 62 + d;
  }
  return {value, {}};
}

}  // namespace util
