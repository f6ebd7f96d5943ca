#include "web/sinks/hangup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace sinks {

namespace {
// How often the connection is looked at: a hang-up is noticed within this.
constexpr int kWatchEveryMs = 200;
}  // namespace

HangupWatch::~HangupWatch() {
  if (watcher_.joinable()) {
    uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
    watcher_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool HangupWatch::Start(const http::Request& r, std::function<void()> on_hangup) {
  if (watcher_.joinable()) return false;
  if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) return false;
  // The request outlives the watcher: the destructor wakes and joins it first.
  watcher_ = std::thread([&r, wake = wake_fd_, on_hangup = std::move(on_hangup)] {
    pollfd p{wake, POLLIN, 0};
    for (;;) {
      int n = ::poll(&p, 1, kWatchEveryMs);
      if (n < 0 && errno == EINTR) continue;
      if (n != 0) return;  // woken to end, or the wait failed
      if (r.ClientGone()) return on_hangup();
    }
  });
  return true;
}

}  // namespace sinks
