/*
 * Formats a byte count for display, testing the units from GB downwards.
 */
#include "util/files/human_size.h"

#include <cstdio>

namespace files {

std::string HumanSize(int64_t b) {
  char buf[64];
  // printf rounds the exact binary value half to even.
  if (b >= (int64_t(1) << 30)) {
    std::snprintf(buf, sizeof buf, "%.1f GB", double(b) / double(int64_t(1) << 30));
  } else if (b >= (int64_t(1) << 20)) {
    std::snprintf(buf, sizeof buf, "%.1f MB", double(b) / double(int64_t(1) << 20));
  } else if (b < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(b));
  } else {
    // The unit is chosen before rounding, so 1048575 bytes print as "1024.0 KB".
    std::snprintf(buf, sizeof buf, "%.1f KB", double(b) / 1024.0);
  }
  return buf;
}

}  // namespace files
