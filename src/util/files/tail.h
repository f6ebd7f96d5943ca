#pragma once
// The end of a log file without reading all of it.
#include <string>
#include <utility>

#include "core/base/error.h"

namespace files {

inline constexpr size_t kTailBlock = 4096;

// The last `n` lines of the open file `fd` (a final newline ends the last of
// them; an unfinished last line comes in addition). Reads backwards in
// 4,096-byte blocks with positioned reads, so the file offset is untouched.
// Fewer lines → the whole file. Errors from fstat/pread as "tail: ...".
std::pair<std::string, base::Error> TailLines(int fd, int n);

}  // namespace files
