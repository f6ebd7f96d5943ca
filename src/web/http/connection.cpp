#include "web/http/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace http {
namespace {

thread_local Connection* current = nullptr;

constexpr size_t kReadChunk = 16384;

// Milliseconds to wait in poll until `deadline`; -1 for none.
int PollMs(Connection::Clock::time_point deadline) {
  if (deadline == Connection::Clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Connection::Clock::now()).count();
  return left <= 0 ? 0 : int(std::min<long long>(left + 1, 1 << 30));
}

void Name(const sockaddr_storage& a, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

}  // namespace

Connection::Connection(int fd, ServerTimeouts t) : fd_(fd), t_(t) {}

Connection* Connection::Current() { return current; }
void Connection::SetCurrent(Connection* c) { current = c; }

Connection::Clock::time_point Connection::After(std::chrono::milliseconds d) {
  return d.count() <= 0 ? Clock::time_point::max() : Clock::now() + d;
}

bool Connection::Fill(Clock::time_point deadline, bool* timed_out) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  for (;;) {
    if (shut_) return false;
    pollfd p{fd_, POLLIN, 0};
    int ms = PollMs(deadline);
    int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return false;
    if (rc == 0) {
      if (ms < 0) continue;
      if (Clock::now() < deadline) continue;
      *timed_out = true;
      return false;
    }
    size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    ssize_t n = ::recv(fd_, buf_.data() + old, kReadChunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      buf_.resize(old);
      continue;
    }
    buf_.resize(old + size_t(std::max<ssize_t>(n, 0)));
    return n > 0;
  }
}

bool Connection::AwaitRequest(const std::atomic<bool>& stopping) {
  in_head_ = true;
  head_bytes_ = 0;
  read_timed_out_ = false;
  write_deadline_ = Clock::time_point::max();
  if (pos_ == buf_.size()) {
    idle_ = true;
    // Paired with Connections::StopAll: either it sees us idle or we see it.
    if (stopping) {
      idle_ = false;
      return false;
    }
    bool timed_out = false;
    bool ok = Fill(After(t_.idle), &timed_out);
    idle_ = false;
    if (!ok) return false;
  }
  read_deadline_ = After(t_.read);
  return true;
}

std::string Connection::PeekMethod() {
  for (;;) {
    auto sp = buf_.find(' ', pos_);
    if (sp != std::string::npos) return buf_.substr(pos_, sp - pos_);
    if (buf_.size() - pos_ > 32) return buf_.substr(pos_, 32);
    if (!Fill(read_deadline_, &read_timed_out_)) return "";
  }
}

void Connection::HeadDone() {
  in_head_ = false;
  write_deadline_ = After(t_.write);
}

bool Connection::is_readable() const { return pos_ < buf_.size(); }

bool Connection::is_writable() const { return !broken_; }

ssize_t Connection::read(char* ptr, size_t size) {
  if (head_too_large_) return -1;
  if (pos_ == buf_.size() && !Fill(read_deadline_, &read_timed_out_)) return read_timed_out_ ? -1 : 0;
  size_t n = std::min(size, buf_.size() - pos_);
  if (in_head_ && head_bytes_ + n > kHeadLimit) {
    head_too_large_ = true;
    return -1;
  }
  if (in_head_) head_bytes_ += n;
  std::memcpy(ptr, buf_.data() + pos_, n);
  pos_ += n;
  return ssize_t(n);
}

ssize_t Connection::write(const char* ptr, size_t size) {
  // httplib answers a failed head itself; the server replies 408 or 431 instead.
  if (in_head_ && (read_timed_out_ || head_too_large_)) return ssize_t(size);
  return SendAll(ptr, size);
}

ssize_t Connection::SendAll(const char* p, size_t n) {
  size_t done = 0;
  while (done < n && !broken_) {
    ssize_t w = ::send(fd_, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      done += size_t(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd pfd{fd_, POLLOUT, 0};
    int ms = PollMs(write_deadline_);
    int rc = ::poll(&pfd, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (rc == 0 && ms >= 0 && Clock::now() >= write_deadline_)) break;
    if (pfd.revents & (POLLERR | POLLNVAL)) break;
  }
  if (done < n) {
    broken_ = true;
    return -1;
  }
  return ssize_t(n);
}

bool Connection::ClientGone() const {
  if (broken_) return true;
  pollfd p{fd_, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Connection::Shut() {
  shut_ = true;
  ::shutdown(fd_, SHUT_RD);
}

void Connection::WriteBare(int status, const std::string& reason) {
  std::string body = std::to_string(status) + " " + reason + "\n";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  write_deadline_ = After(t_.write.count() > 0 ? std::min(t_.write, std::chrono::milliseconds(5000)) : std::chrono::milliseconds(5000));
  SendAll((head + body).data(), head.size() + body.size());
}

void Connection::CloseGracefully() {
  ::shutdown(fd_, SHUT_WR);
  auto until = Clock::now() + std::chrono::milliseconds(500);
  char sink[16384];
  size_t drained = 0;
  while (drained < (4u << 20)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, PollMs(until)) <= 0) break;
    ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += size_t(n);
  }
  ::close(fd_);
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) Name(a, ip, port);
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) Name(a, ip, port);
}

}  // namespace http
