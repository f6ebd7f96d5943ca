#include "web/sinks/sinks.h"

#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "core/base/log.h"
#include "web/responses/envelope.h"

namespace sinks {

std::string EventLine(std::string_view content) {
  return responses::EncodeJSON(responses::Json{{"content", std::string(content)}}) + "\n";
}

PageSink::PageSink(http::Response& w, http::Request& r, std::string start_prefix)
    : w_(w), r_(r), start_prefix_(std::move(start_prefix)) {
  w_.SetHeader("X-Content-Type-Options", "nosniff");
}

std::string PageSink::SPrefix() {
  if (start_prefix_.empty()) start_prefix_ = "▷ ";
  if (start_prefix_ == kNoPrefix) start_prefix_.clear();
  return start_prefix_;
}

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

PageSink::~PageSink() {
  if (watcher_.joinable()) {
    uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
    watcher_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void PageSink::SetStop(base::CancelFunc stop) {
  stop_ = stop;
  int fd = ConnectionFd(r_.Raw());
  if (fd < 0 || watcher_.joinable()) return;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) return;
  // The connection stays open while the call runs: the connection's thread
  // waits for the stream, so `fd` cannot be reused under us.
  watcher_ = std::thread([fd, wake = wake_fd_, stop = std::move(stop)] {
    pollfd p[2] = {{fd, POLLRDHUP, 0}, {wake, POLLIN, 0}};
    while (::poll(p, 2, -1) >= 0 || errno == EINTR) {
      if (p[1].revents) return;
      if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) stop();
      if (p[0].revents) return;
    }
  });
}

void PageSink::OnToken(std::string_view piece) {
  if (w_.Write(EventLine(piece))) return;
  responses::Error(w_, r_, base::Error::New("write: the client is gone or the write time-out passed"));
  // nobody reads the rest: free the model for others
  if (stop_) std::exchange(stop_, nullptr)();
}

void PageSink::OnError(const base::Error& err) { responses::Error(w_, r_, err); }

void PageSink::OnDone() { base::Outln("Done."); }

void CollectingPageSink::OnToken(std::string_view piece) {
  Raw += piece;
  PageSink::OnToken(piece);
}

}  // namespace sinks
