/*
 * Writes the image parts of a call to files and remembers their paths until the destructor hands
 * them to cleanTemps. Save stops at the first error, and files from earlier parts stay listed for
 * that cleanup.
 */
#include "web/openai/images.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "web/endpoints/images/uploads.h"

namespace openai {
namespace {

base::Error fileError(const char* op, const std::string& path, int err) {
  return base::Error::New(std::string(op) + " " + path + ": " + std::strerror(err));
}

base::Error writeAll(int fd, const std::string& bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal before any byte was written is no failure; a short write just continues from
    // `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileError("write", path, errno);
    done += size_t(n);
  }
  return {};
}

}  // namespace

SavedImages::~SavedImages() { image_endpoints::cleanTemps(paths_); }

base::Error SavedImages::Save(const std::vector<ImagePart>& parts, const std::string& dir) {
  long long ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& part : parts) {
    std::string path;
    int fd = -1;
    // a name taken by a concurrent call moves on to the next nanosecond
    for (int tries = 0; tries < 1000 && fd < 0; tries++) {
      path = (std::filesystem::path(dir) / image_endpoints::SavedUploadName("image." + part.ext, ns++)).string();
      // O_EXCL makes the name check and the creation one step, so two calls cannot share a file.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EEXIST) return fileError("open", path, errno);
    }
    if (fd < 0) return fileError("open", path, EEXIST);
    // Recorded before writing, so a half-written file is cleaned up too.
    paths_.push_back(path);
    base::Error err = writeAll(fd, part.bytes, path);
    // The descriptor is closed even after a failed write, whose error is kept over one from close.
    if (::close(fd) != 0 && !err) err = fileError("close", path, errno);
    if (err) return err;
  }
  return {};
}

}  // namespace openai
