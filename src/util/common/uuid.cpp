/*
 * Fills 16 bytes from the kernel, stamps the version and variant bits over them and prints them in
 * hexadecimal.
 */
#include "util/common/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace util {

std::string NewUUIDv4() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    // The call may return fewer bytes than asked, so each pass requests the rest.
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without kernel randomness names could collide; better to stop loudly.
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<size_t>(n);
  }
  // 0xFF becomes 0x4F here (version 4) and 0xBF in the next line (variant bits 10).
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace util
