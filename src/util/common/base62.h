#pragma once
// Base62 over arbitrary-precision integers. Digits, in value order: a-z, 0-9, A-Z.
// Both directions run in GMP's subquadratic base conversion. Stateless.
#include <gmpxx.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"

namespace util {

// Most significant digit first; 0 is "a". `n` must not be negative.
std::string Base62Encode(const mpz_class& n);

// The empty text decodes to 0. A character outside the alphabet fails with
// "invalid character: %c" naming that (whole UTF-8) character.
std::pair<mpz_class, base::Error> Base62Decode(std::string_view text);

}  // namespace util
