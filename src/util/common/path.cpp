/*
 * Tells through a single stat call whether a path names a directory or something else.
 */
#include "util/common/path.h"

#include <sys/stat.h>

namespace util {

bool FPExists(const std::string& path, bool is_dir) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) == is_dir;
}

}  // namespace util
