#include "web/sinks/hangup.h"

#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

namespace sinks {

namespace {

std::pair<std::string, int> NumericName(const sockaddr_storage& a, socklen_t len) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return {"", -1};
  return {host, std::atoi(port)};
}

// The descriptor of the request's connection: httplib does not hand it out,
// so find the socket whose two ends are the request's. -1 when none is.
int ConnectionFd(const httplib::Request& raw) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    struct stat st;
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    if (NumericName(a, len) != std::make_pair(raw.remote_addr, raw.remote_port)) continue;
    len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || NumericName(a, len).second != raw.local_port)
      continue;
    found = fd;
    break;
  }
  ::closedir(dir);
  return found;
}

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
  int fd = ConnectionFd(r.Raw());
  if (fd < 0) return false;
  if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) return false;
  // The connection stays open while the request is worked on: the
  // connection's thread waits for it, so `fd` cannot be reused under us.
  watcher_ = std::thread([fd, wake = wake_fd_, on_hangup = std::move(on_hangup)] {
    pollfd p[2] = {{fd, POLLRDHUP, 0}, {wake, POLLIN, 0}};
    while (::poll(p, 2, -1) >= 0 || errno == EINTR) {
      if (p[1].revents) return;
      if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) on_hangup();
      if (p[0].revents) return;
    }
  });
  return true;
}

}  // namespace sinks
