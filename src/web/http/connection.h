#pragma once
// One accepted socket as httplib reads and writes it. Reads are buffered and
// bounded by one deadline for the whole request (head and body) and the head
// by a byte limit; writes by the reply's write deadline. A zero duration
// means no time-out. Only a write that fails ends the reply, so a client
// that half-closes after its request still gets its answer.
#include <atomic>
#include <chrono>
#include <string>

#include "web/http/http.h"

namespace http {

struct ServerTimeouts {
  std::chrono::milliseconds read{50000}, write{900000}, idle{120000};
};

class Connection : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kHeadLimit = 1 << 20;

  Connection(int fd, ServerTimeouts t);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The connection whose request the calling thread serves; null outside one.
  static Connection* Current();
  static void SetCurrent(Connection* c);

  // Waits (idle time-out) for the first byte of the next request and starts
  // its read deadline. False when the client closed, the wait timed out or
  // Shut was called (or `stopping` is set).
  bool AwaitRequest(const std::atomic<bool>& stopping);
  // The method token of the request that AwaitRequest found ("" if none).
  std::string PeekMethod();
  // The head is read: the head limit ends and the write deadline starts.
  void HeadDone();
  Clock::time_point WriteDeadline() const { return write_deadline_; }
  bool InHead() const { return in_head_; }
  bool ReadTimedOut() const { return read_timed_out_; }
  bool HeadTooLarge() const { return head_too_large_; }
  bool Broken() const { return broken_; }
  // The connection ends after this exchange (unread body, a fault).
  void CloseAfter() { close_after_ = true; }
  bool ClosingAfter() const { return close_after_; }
  // The peer has closed or reset its side (polls, consumes nothing).
  bool ClientGone() const;
  // Between requests, waiting for the next one.
  bool Idle() const { return idle_; }
  // From another thread: ends the connection's wait (eviction, shutdown).
  void Shut();
  // Writes a bare reply with `status` and "Connection: close" (ignoring the
  // head-failure mute).
  void WriteBare(int status, const std::string& reason);
  // Half-closes, reads briefly what the client still sends (so the kernel
  // does not reset the reply away), and closes.
  void CloseGracefully();

  // httplib::Stream
  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  // Fills the buffer once; false on end, error or deadline.
  bool Fill(Clock::time_point deadline, bool* timed_out);
  ssize_t SendAll(const char* p, size_t n);
  static Clock::time_point After(std::chrono::milliseconds d);

  int fd_;
  ServerTimeouts t_;
  std::string buf_;
  size_t pos_ = 0;
  size_t head_bytes_ = 0;
  bool in_head_ = false;
  bool read_timed_out_ = false;
  bool head_too_large_ = false;
  std::atomic<bool> broken_{false};  // read by ClientGone from other threads
  bool close_after_ = false;
  std::atomic<bool> idle_{false};
  std::atomic<bool> shut_{false};
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point write_deadline_ = Clock::time_point::max();
};

}  // namespace http
