#pragma once
// Raw deflate of one slice of a longer stream. Slices are compressed on their
// own (libdeflate has no shared dictionary) and joined end to end: every slice
// but the last has its final-block bit cleared and ends on a byte boundary
// with an empty stored block, as a zlib sync flush would leave it.
// Stateless; safe from any thread.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/error.h"

namespace image {

// Appends the compressed slice to `out`. `level` is libdeflate's 0-12.
base::Error DeflateSlice(const uint8_t* data, size_t n, int level, bool last, std::string* out);

}  // namespace image
