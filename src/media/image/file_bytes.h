#pragma once
// Whole-file reading and writing with failure texts in the program's usual
// form: "open <path>: no such file or directory".
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace image {

base::Error ReadFileBytes(const std::string& path, std::string* out);
// Creates or truncates `path` with `mode` (before the umask) and writes `data`.
base::Error WriteFileBytes(const std::string& path, std::string_view data, unsigned mode);
// "<op> <path>: <errno text>" for the current errno.
base::Error PathError(const char* op, const std::string& path, int err);

}  // namespace image
