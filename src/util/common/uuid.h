#pragma once
#include <string>

namespace util {

// A random version-4 UUID (RFC 4122) in canonical form: 36 characters,
// lower-case hexadecimal with hyphens. Randomness from the kernel; thread-safe.
std::string NewUUIDv4();

}  // namespace util
