#pragma once
#include <string>

namespace util {

// True when `path` exists (links followed) and is a directory when `is_dir`,
// or anything but a directory when not; false when it is missing or cannot
// be examined.
bool FPExists(const std::string& path, bool is_dir);

}  // namespace util
