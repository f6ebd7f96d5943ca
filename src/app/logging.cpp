#include "app/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace app {

base::Error SetupLogging(bool debug, const std::string& dir, core::Storage* store, std::shared_ptr<base::Logger>* out) {
  std::string path = (std::filesystem::path(dir) / kLogFile).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return base::Error::New("open " + path + ": " + std::strerror(errno));
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    int err = errno;
    ::close(fd);
    return base::Error::New("open " + path + ": " + std::strerror(err));
  }
  *out = std::make_shared<base::Logger>(f, true, base::Level::Info);
  // systemd names the journal's stream here when it holds standard error:
  // the journal then gets the same records as the file.
  if (const char* js = std::getenv("JOURNAL_STREAM"); js && *js) (*out)->CopyTo(stderr);
  return {};
}

}  // namespace app
