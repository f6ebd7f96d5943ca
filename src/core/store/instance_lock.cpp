/*
 * Opens the lock file once, then polls a non-blocking flock every 50 ms until it succeeds, fails
 * for good or runs out of time; success hands the descriptor to the caller, the later failures
 * close it.
 */
#include "core/store/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace store {

base::Error LockInstance(const std::string& path, std::chrono::milliseconds wait, const std::string& what,
                         int* fd_out) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return base::Error::New("open " + path + ": " + std::strerror(errno));
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      *fd_out = fd;
      return {};
    }
    // Saved at once because close may overwrite errno.
    int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(fd);
      return base::Error::New("lock " + path + ": " + std::strerror(err));
    }
    // Tested after an attempt, so even a zero wait tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return base::Error::New(what + " is in use by another running instance (waited " +
                              std::to_string(wait.count()) + " ms for " + path + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace store
