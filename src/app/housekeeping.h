#pragma once
// Removal of expired file-drop files from the application directory.
#include <chrono>
#include <string>

#include "core/base/log.h"

namespace app {

inline constexpr const char* kDropMarker = "__vtf__";
inline constexpr std::chrono::seconds kHousekeepingEvery{180};
inline constexpr std::chrono::seconds kDropMaxAge{900};

// One scan of `dir`: removes every entry that is not a directory, whose name
// contains the drop marker and whose modification time is strictly before
// now - max_age. Logs each removal and, when any, a summary. Returns the count.
int CleanExpiredFiles(const std::string& dir, std::chrono::system_clock::time_point now,
                      std::chrono::seconds max_age, base::Logger& log);

}  // namespace app
