#pragma once
// One accepted socket, served by Beast on the server's I/O threads. Between
// requests it waits without a thread (the idle time-out, through the
// stream's expiry); a request's head is read asynchronously under the
// whole-request read deadline (past it: 408) and a 1 MiB head limit (431).
// Then the exchange runs on a thread of its own, which reads the body and
// writes the reply through the blocking calls below: each is done on the
// connection's strand and returns once finished, so a streamed reply is
// made only as fast as the client takes it. After the body, a read stays
// pending to see a hang-up at once (before that, a poll looks). Zero durations mean no time-out.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace http {

struct ServerTimeouts {
  std::chrono::milliseconds read{50000}, write{900000}, idle{120000};
};

// Both ends of the connection, as text addresses and ports.
struct Peer {
  std::string remote_addr;
  int remote_port = 0;
  std::string local_addr;
  int local_port = 0;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request head as read off the wire.
struct RequestHead {
  std::string method;
  std::string target;
  HeaderList headers;
  Peer peer;
  unsigned version = 11;  // 10 for HTTP/1.0
  // When the head was read: a stop asked later ends this request's work.
  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;
  using Socket = boost::asio::ip::tcp::socket;
  static constexpr size_t kHeadLimit = 1 << 20;

  struct Hooks {
    // Starts the exchange for `head` off the I/O threads; false when it
    // cannot (the client then gets 503). The exchange ends with EndExchange.
    std::function<bool(const std::shared_ptr<Connection>&, RequestHead)> start;
    // Called once when the socket is closed.
    std::function<void(Connection*)> closed;
    const std::atomic<bool>* stopping = nullptr;
  };

  Connection(Socket socket, ServerTimeouts t, Hooks hooks);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests until the client leaves, a time-out or Shut.
  void Start();
  // Writes a bare `status` reply and closes (the connection cap).
  void Refuse(int status);
  // From any thread: closes now when no exchange runs, else after it.
  void Shut();
  // Waiting for the next request (no head begun).
  bool Idle() const { return idle_; }

  // The connection whose exchange the calling thread runs; null elsewhere.
  static Connection* Current();
  static void SetCurrent(Connection* c);

  // Exchange side, blocking. Reads up to `n` body bytes (chunked framing
  // removed): 0 at the end, -1 on failure or past the read deadline.
  long ReadBody(char* p, size_t n);
  bool BodyDone() const { return body_done_; }
  // The client waits for "100 Continue" before it sends the body.
  bool AwaitingContinue() const { return expect_continue_; }
  bool ReadTimedOut() const { return read_timed_out_; }
  // Writes all of `bufs` before the write deadline; false when it failed.
  bool Write(const std::vector<boost::asio::const_buffer>& bufs);
  Clock::time_point WriteDeadline() const { return write_deadline_; }
  bool Broken() const { return broken_; }
  // The client closed or reset its side (a pipelined request is not that).
  // Until the body is read the socket is polled for it instead.
  bool ClientGone() const;
  // The connection ends after this exchange.
  void CloseAfter() { close_after_ = true; }
  bool ClosingAfter() const { return close_after_ || gone_ || broken_; }
  // The reply is out: the connection reads its next request or closes.
  void EndExchange();

 private:
  void NextRequest();
  void ReadHead();
  void OnHead(boost::beast::error_code ec);
  void BodyStep(char* p, size_t n, std::function<void(long)> done);
  void StartWatch();
  void Resume();
  void Bare(int status);
  void GracefulClose();
  void Drain();
  void Close();
  void StartReadTimer();
  void CancelReadTimer();
  boost::asio::ip::tcp::socket& Sock() { return boost::beast::get_lowest_layer(stream_).socket(); }

  boost::beast::tcp_stream stream_;
  boost::asio::steady_timer read_timer_;
  ServerTimeouts t_;
  Hooks hooks_;
  Peer peer_;
  boost::beast::flat_buffer buf_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
  std::string bare_;
  std::vector<char> scratch_;
  size_t drained_ = 0;
  int requests_ = 0;
  uint64_t read_timer_gen_ = 0;
  bool in_exchange_ = false;
  bool reading_ = false;
  std::atomic<bool> watching_{false};
  int fd_ = -1;
  bool resume_after_watch_ = false;
  bool closed_ = false;
  std::atomic<bool> expect_continue_{false};
  std::atomic<bool> idle_{false};
  std::atomic<bool> body_done_{false};
  std::atomic<bool> read_timed_out_{false};
  std::atomic<bool> broken_{false};
  std::atomic<bool> gone_{false};
  std::atomic<bool> close_after_{false};
  Clock::time_point write_deadline_ = Clock::time_point::max();
};

}  // namespace http
