// Base62 and Base64 on arbitrary text: what decodes encodes back to a text
// that decodes to the same value; encoding arbitrary bytes round-trips.
#include <cstdlib>

#include "util/files/base64.h"
#include "util/common/base62.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [n, err62] = util::Base62Decode(in);
  if (!err62) {
    auto [back, err] = util::Base62Decode(util::Base62Encode(n));
    if (err || back != n) std::abort();
  }
  auto [bytes, err64] = files::Base64Decode(in);
  if (!err64) {
    auto [back, err] = files::Base64Decode(files::Base64Encode(bytes));
    if (err || back != bytes) std::abort();
  }
  auto [raw, err] = files::Base64Decode(files::Base64Encode(in));
  if (err || raw != in) std::abort();
  mpz_class v;
  mpz_import(v.get_mpz_t(), size, 1, 1, 0, 0, data);
  auto [v2, e2] = util::Base62Decode(util::Base62Encode(v));
  if (e2 || v2 != v) std::abort();
  return 0;
}
