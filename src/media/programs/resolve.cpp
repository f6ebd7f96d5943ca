#include "media/programs/resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace programs {
namespace {
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}
}  // namespace

const base::Error& ErrNotFound() {
  static const base::Error err = base::Error::New("binary not found on PATH");
  return err;
}

std::pair<std::string, base::Error> ResolveBinary(std::string_view name, const std::vector<std::string>& fallbacks) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    // A path is taken as it is, as a shell would.
    if (IsExecutableFile(n)) return {n, {}};
  } else if (!n.empty()) {
    const char* env = std::getenv("PATH");
    std::string_view path = env ? env : "";
    while (true) {
      size_t colon = path.find(':');
      std::string_view dir = path.substr(0, colon);
      // Relative entries (including the empty one, the current directory) are
      // skipped: the working directory must not choose which program runs.
      if (!dir.empty() && dir.front() == '/') {
        std::string candidate = std::string(dir) + (dir.back() == '/' ? "" : "/") + n;
        if (IsExecutableFile(candidate)) return {candidate, {}};
      }
      if (colon == std::string_view::npos) break;
      path.remove_prefix(colon + 1);
    }
  }
  for (const auto& f : fallbacks)
    if (IsExecutableFile(f)) return {f, {}};
  return {"", ErrNotFound()};
}

}  // namespace programs
