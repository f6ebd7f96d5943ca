#pragma once
// The per-user directories and the library directories the program loads the
// native engines from.
#include <chrono>
#include <string>

#include "core/base/error.h"

namespace app {

inline constexpr const char* kAppName = "com.tessin.zaru";

// $XDG_CONFIG_HOME, else $HOME/.config; fails when neither is set or the
// variable holds a relative path.
base::Error UserConfigDir(std::string* out);
// $XDG_CACHE_HOME, else $HOME/.cache; same rules.
base::Error UserCacheDir(std::string* out);

// <user config dir>/com.tessin.zaru/config.toml (a directory holding the store).
base::Error ConfigFile(std::string* out);

// Creates <user cache dir>/com.tessin.zaru (0755, with parents), takes the
// instance lock beside it (CacheLockFile, waiting at most `lock_wait`; held
// until the process ends) and then removes everything in it. An entry that
// cannot be removed is reported on standard error and skipped; failing to
// find, create or list the directory, or to get its lock, fails.
base::Error InitAndCleanCacheDir(std::string* out,
                                 std::chrono::milliseconds lock_wait = std::chrono::seconds(5));
// <cache_dir>/com.tessin.zaru.instance-lock: beside the application folder,
// so emptying the folder never touches it and it is never served.
std::string CacheLockFile(const std::string& cache_dir);

// Library directories for an executable at `exe` (links resolved, then two
// levels up): <base>/lib/zaru/llamacpp and <base>/lib/zaru/whisper. With
// `debug` the base is kDebugBase resolved against the working directory.
inline constexpr const char* kDebugBase = "build/stage";
base::Error LibPathsFor(const std::string& exe, bool debug, std::string* lib_dir, std::string* speech_dir);

}  // namespace app
