#include "web/endpoints/pdf/utf8_cut.h"

namespace pdf_endpoints {

std::string_view CutUTF8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t n = max_bytes;
  // text[n] is the first byte left out; a continuation byte there means the
  // character it belongs to started inside the kept part.
  for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++back) --n;
  if (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n = max_bytes;  // not UTF-8; cut as asked
  return text.substr(0, n);
}

}  // namespace pdf_endpoints
