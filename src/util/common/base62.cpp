#include "util/common/base62.h"

#include <unicode/utf8.h>

#include <array>

namespace util {
namespace {
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// GMP writes and reads base 62 with digits 0-9, A-Z, a-z, in value order.
constexpr std::string_view kGmpAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

int DigitValue(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '0' && c <= '9') return 26 + (c - '0');
  if (c >= 'A' && c <= 'Z') return 36 + (c - 'A');
  return -1;
}

// Our digit character for each of GMP's, by byte.
std::array<char, 256> FromGmp() {
  std::array<char, 256> t{};
  for (size_t v = 0; v < 62; ++v) t[static_cast<unsigned char>(kGmpAlphabet[v])] = kAlphabet[v];
  return t;
}
}  // namespace

std::string Base62Encode(const mpz_class& n) {
  if (n <= 0) return std::string(1, kAlphabet[0]);
  // GMP's conversion is subquadratic (divide and conquer on powers of 62).
  std::string out(mpz_sizeinbase(n.get_mpz_t(), 62) + 2, '\0');
  mpz_get_str(out.data(), 62, n.get_mpz_t());
  out.resize(out.find('\0'));
  static const std::array<char, 256> from_gmp = FromGmp();
  for (char& c : out) c = from_gmp[static_cast<unsigned char>(c)];
  return out;
}

std::pair<mpz_class, base::Error> Base62Decode(std::string_view text) {
  std::string gmp;
  gmp.reserve(text.size());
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
    gmp += kGmpAlphabet[static_cast<size_t>(d)];
  }
  mpz_class value = 0;
  // Every character was checked above, so GMP's own parse (which would skip
  // blanks) cannot fail or read anything else.
  if (!gmp.empty()) mpz_set_str(value.get_mpz_t(), gmp.c_str(), 62);
  return {value, {}};
}

}  // namespace util
