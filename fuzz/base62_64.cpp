// Base62 and Base64 on arbitrary text: what decodes encodes back to a text
// that decodes to the same value; encoding arbitrary bytes round-trips.
#include <cstdlib>

#include "filex/base64.h"
#include "tools/base62.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [n, err62] = tools::Base62Decode(in);
  if (!err62) {
    auto [back, err] = tools::Base62Decode(tools::Base62Encode(n));
    if (err || back != n) std::abort();
  }
  auto [bytes, err64] = filex::Base64Decode(in);
  if (!err64) {
    auto [back, err] = filex::Base64Decode(filex::Base64Encode(bytes));
    if (err || back != bytes) std::abort();
  }
  auto [raw, err] = filex::Base64Decode(filex::Base64Encode(in));
  if (err || raw != in) std::abort();
  mpz_class v;
  mpz_import(v.get_mpz_t(), size, 1, 1, 0, 0, data);
  auto [v2, e2] = tools::Base62Decode(tools::Base62Encode(v));
  if (e2 || v2 != v) std::abort();
  return 0;
}
