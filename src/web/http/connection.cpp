/*
 * Runs one client connection through its requests, one after another. NextRequest waits for bytes,
 * ReadHead parses a head and OnHead hands it to the start hook; the handler then uses ReadBody and
 * Write and finishes with EndExchange, which leads to the next request or to closing. Socket work
 * is posted to the connection's strand. ReadBody and Write block until the strand has done their
 * part, so they must be called from outside it.
 */
#include "web/http/connection.h"

#include <fcntl.h>
#include <poll.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <future>
#include <limits>
#include <set>

namespace http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// One per thread, so handlers running at the same time on different threads each see their own
// connection.
thread_local Connection* current = nullptr;

constexpr size_t kReadChunk = 16384;
// Requests on one connection before it is closed (a client starts anew).
constexpr int kMaxRequests = 1000;

bool KnownMethod(const std::string& m) {
  static const std::set<std::string> known = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "CONNECT"};
  return known.count(m) > 0;
}

// Runs `start(done)` on the strand and waits until it calls done(value).
template <class T, class Start>
T OnStrand(const beast::tcp_stream::executor_type& ex, Start start) {
  // The lambda may refer to these locals because the caller waits here. `start` must call done
  // exactly once: without a call the caller waits forever, and a second one makes set_value throw.
  std::promise<T> result;
  auto future = result.get_future();
  asio::post(ex, [&] { start([&result](T v) { result.set_value(v); }); });
  return future.get();
}

}  // namespace

Connection::Connection(Socket socket, ServerTimeouts t, Hooks hooks)
    : stream_(std::move(socket)), read_timer_(stream_.get_executor()), t_(t), hooks_(std::move(hooks)) {
  // Both addresses are read now, since the socket cannot name its peer once the client has left.
  // On an error the fields stay unset.
  beast::error_code ec;
  auto remote = Sock().remote_endpoint(ec);
  if (!ec) {
    peer_.remote_addr = remote.address().to_string();
    peer_.remote_port = remote.port();
  }
  auto local = Sock().local_endpoint(ec);
  if (!ec) {
    peer_.local_addr = local.address().to_string();
    peer_.local_port = local.port();
  }
  fd_ = Sock().native_handle();
  // A restart or a child program must not keep the client's socket.
  ::fcntl(Sock().native_handle(), F_SETFD, FD_CLOEXEC);
  // Sends small pieces of a streamed reply at once instead of holding them back to fill a packet.
  Sock().set_option(asio::ip::tcp::no_delay(true), ec);
}

// Reports a connection that is destroyed without Close having run; `closed_` keeps the hook from
// being called twice.
Connection::~Connection() {
  if (!closed_ && hooks_.closed) hooks_.closed(this);
}

Connection* Connection::Current() { return current; }
void Connection::SetCurrent(Connection* c) { current = c; }

void Connection::Start() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->NextRequest(); });
}

void Connection::Refuse(int status) {
  asio::post(stream_.get_executor(), [self = shared_from_this(), status] { self->Bare(status); });
}

// Lets a running exchange finish and only marks the connection for closing; one that is idle or
// still reading a head is closed at once. The weak pointer covers a call made while the last owner
// is letting go.
void Connection::Shut() {
  auto self = weak_from_this().lock();
  if (!self) return;
  asio::post(stream_.get_executor(), [self] {
    if (self->in_exchange_) {
      self->close_after_ = true;
    } else {
      self->Close();
    }
  });
}

void Connection::NextRequest() {
  if (closed_) return;
  if ((hooks_.stopping && *hooks_.stopping) || requests_ >= kMaxRequests) return GracefulClose();
  // The watcher or an earlier read may already have taken in bytes of the next request, and
  // waiting for more could then stall.
  if (buf_.size() > 0) return ReadHead();
  idle_ = true;
  if (t_.idle.count() > 0) {
    stream_.expires_after(t_.idle);
  } else {
    stream_.expires_never();
  }
  stream_.async_read_some(buf_.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->idle_ = false;
    if (ec || self->closed_) return self->Close();
    self->buf_.commit(n);
    self->ReadHead();
  });
}

// One limit covers head and body together: ReadHead starts it, and it runs until the body is
// complete or the exchange ends. Zero or less means no limit.
void Connection::StartReadTimer() {
  read_timed_out_ = false;
  if (t_.read.count() <= 0) return;
  read_timer_.expires_after(t_.read);
  // A wait that expired just before it was cancelled must not count for
  // the next request.
  read_timer_.async_wait([self = shared_from_this(), gen = ++read_timer_gen_](beast::error_code ec) {
    if (ec || gen != self->read_timer_gen_) return;
    self->read_timed_out_ = true;
    // Cancel rather than close: a 408 can still be written.
    if (self->reading_) self->Sock().cancel(ec);
  });
}

void Connection::CancelReadTimer() {
  read_timer_gen_++;
  read_timer_.cancel();
}

void Connection::ReadHead() {
  requests_++;
  // A parser serves a single message, so each request gets a new one.
  parser_.emplace();
  parser_->header_limit(kHeadLimit);
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // the routes' limits count inflated bytes
  body_done_ = false;
  gone_ = false;
  broken_ = false;
  close_after_ = false;
  StartReadTimer();
  // Lifts the idle deadline set by NextRequest; from here on the read timer alone limits the
  // request.
  stream_.expires_never();
  reading_ = true;
  bhttp::async_read_header(stream_, buf_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
}

void Connection::OnHead(beast::error_code ec) {
  reading_ = false;
  if (closed_) return;
  if (ec) {
    CancelReadTimer();
    // Must come before the checks below: the timer's cancel arrives as operation_aborted, which
    // would otherwise close the connection without the 408.
    if (read_timed_out_) return Bare(408);
    if (ec == bhttp::error::header_limit) return Bare(431);
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == bhttp::error::partial_message ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
      return Close();
    return Bare(400);
  }
  auto& msg = parser_->get();
  RequestHead head;
  head.method = std::string(msg.method_string());
  if (!KnownMethod(head.method)) {
    CancelReadTimer();
    return Bare(501);
  }
  head.target = std::string(msg.target());
  for (const auto& f : msg) head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  head.peer = peer_;
  head.version = msg.version();
  // The last request a connection takes says so in its reply.
  if (!msg.keep_alive() || requests_ >= kMaxRequests) close_after_ = true;
  expect_continue_ = false;
  auto expect = msg[bhttp::field::expect];
  if (beast::iequals(expect, "100-continue")) expect_continue_ = true;
  // One deadline for the whole exchange, counted from the end of the head and not renewed by each
  // write.
  write_deadline_ = t_.write.count() > 0 ? Clock::now() + t_.write : Clock::time_point::max();
  // Set before StartWatch, which does nothing outside an exchange.
  in_exchange_ = true;
  if (parser_->is_done()) {
    body_done_ = true;
    CancelReadTimer();
    StartWatch();
  }
  // False means the request was not taken; no handler will call EndExchange, so the exchange is
  // ended here with a 503.
  if (!hooks_.start(shared_from_this(), std::move(head))) {
    in_exchange_ = false;
    if (watching_) {
      // The bare reply waits until the watcher is cancelled.
      Sock().cancel(ec);
    }
    close_after_ = true;
    Bare(503);
  }
}

// Returns the number of bytes put into `p`, 0 at the end of the body and -1 on failure or timeout.
long Connection::ReadBody(char* p, size_t n) {
  return OnStrand<long>(stream_.get_executor(), [this, p, n](std::function<void(long)> done) {
    if (body_done_) return done(0);
    if (closed_ || broken_ || read_timed_out_) return done(-1);
    // The 100 Continue goes out on the first read only, so a handler that replies without reading
    // the body does not invite it.
    if (!expect_continue_) return BodyStep(p, n, std::move(done));
    // The client waits for this before it sends a large body.
    expect_continue_ = false;
    // Kept in a member because the bytes must outlive this function while the write is pending.
    bare_ = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_at(write_deadline_);
    asio::async_write(stream_, asio::buffer(bare_), [this, p, n, done = std::move(done)](beast::error_code ec, size_t) {
      if (ec) {
        broken_ = true;
        return done(-1);
      }
      BodyStep(p, n, std::move(done));
    });
  });
}

void Connection::BodyStep(char* p, size_t n, std::function<void(long)> done) {
  auto& body = parser_->get().body();
  body.data = p;
  body.size = n;
  body.more = true;
  stream_.expires_never();
  reading_ = true;
  bhttp::async_read_some(stream_, buf_, *parser_,
                         [this, p, n, done = std::move(done), self = shared_from_this()](beast::error_code ec, size_t) {
                           reading_ = false;
                           // The parser leaves the unused room in body.size: with 16384 offered
                           // and 4096 left, 12288 bytes were read.
                           size_t got = n - parser_->get().body().size;
                           // need_buffer only says that the caller's buffer is full, which is a
                           // normal end of one step.
                           if (ec == bhttp::error::need_buffer) ec = {};
                           if (ec || read_timed_out_) {
                             close_after_ = true;
                             return done(-1);
                           }
                           if (parser_->is_done()) {
                             body_done_ = true;
                             CancelReadTimer();
                             StartWatch();
                           } else if (got == 0) {
                             // A step can consume framing, such as a chunk header, without
                             // yielding data. It is repeated, because a 0 would tell the caller
                             // that the body has ended.
                             return BodyStep(p, n, std::move(done));
                           }
                           done(long(got));
                         });
}

// A read pending through the reply sees a hang-up as it happens. Bytes it
// gets are the next request's and stay in the buffer.
void Connection::StartWatch() {
  if (gone_ || watching_ || !in_exchange_ || closed_) return;
  watching_ = true;
  Sock().async_read_some(buf_.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->watching_ = false;
    if (!ec) {
      self->buf_.commit(n);
    } else if (ec != asio::error::operation_aborted || self->closed_) {
      self->gone_ = true;
    }
    if (self->resume_after_watch_) {
      self->resume_after_watch_ = false;
      self->Resume();
    }
  });
}

bool Connection::ClientGone() const {
  if (gone_ || broken_) return true;
  // A pending read would already have set `gone_`. Without one, as when the body is unfinished or
  // the next request's bytes have come in, the kernel is asked, with no waiting.
  if (watching_) return false;
  pollfd p{fd_, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool Connection::Write(const std::vector<asio::const_buffer>& bufs) {
  return OnStrand<bool>(stream_.get_executor(), [this, &bufs](std::function<void(bool)> done) {
    if (closed_ || broken_) return done(false);
    stream_.expires_at(write_deadline_);
    asio::async_write(stream_, bufs, [this, done = std::move(done), self = shared_from_this()](beast::error_code ec, size_t) {
      // One failed write spoils the connection: later writes return false at once, and Resume
      // closes it.
      if (ec) broken_ = true;
      done(!ec);
    });
  });
}

void Connection::EndExchange() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    self->in_exchange_ = false;
    self->CancelReadTimer();
    // The unread rest of the body would be parsed as the next request, so the connection is not
    // reused.
    if (!self->body_done_) self->close_after_ = true;
    // The watcher still reads into `buf_`, so the next request must not start before it has ended;
    // its completion then calls Resume.
    if (self->watching_) {
      self->resume_after_watch_ = true;
      beast::error_code ec;
      self->Sock().cancel(ec);
      return;
    }
    self->Resume();
  });
}

void Connection::Resume() {
  if (closed_) return;
  parser_.reset();
  if (close_after_ || gone_ || broken_) return GracefulClose();
  NextRequest();
}

// Sends a complete small reply without a handler, then closes. For 408 the body is "408 Request
// Timeout" and a newline, 20 bytes.
void Connection::Bare(int status) {
  if (closed_) return;
  std::string reason(bhttp::obsolete_reason(bhttp::int_to_status(unsigned(status))));
  std::string body = std::to_string(status) + " " + reason + "\n";
  bare_ = "HTTP/1.1 " + std::to_string(status) + " " + reason +
          "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
  auto limit = std::chrono::milliseconds(5000);
  // The shorter limit wins: a write timeout of 2 seconds gives 2, none gives 5.
  if (t_.write.count() > 0) limit = std::min(limit, t_.write);
  stream_.expires_after(limit);
  asio::async_write(stream_, asio::buffer(bare_),
                    [self = shared_from_this()](beast::error_code, size_t) { self->GracefulClose(); });
}

// Half-closes, reads briefly what the client still sends (so the kernel
// does not reset the reply away), and closes.
void Connection::GracefulClose() {
  if (closed_) return;
  beast::error_code ec;
  Sock().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  scratch_.resize(kReadChunk);
  drained_ = 0;
  // Set once and not renewed by Drain, so the whole draining takes at most half a second.
  stream_.expires_after(std::chrono::milliseconds(500));
  Drain();
}

void Connection::Drain() {
  stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->drained_ += n;
    // Ends at the client's own close, at the deadline, or after more than 4 MiB, so a client that
    // keeps sending cannot hold the connection open.
    if (ec || self->drained_ > (4u << 20)) return self->Close();
    self->Drain();
  });
}

void Connection::Close() {
  if (closed_) return;
  // Set before stream_.close(), whose aborted operations complete later and may call Close again;
  // the check above turns those calls away, and the hook runs once.
  closed_ = true;
  broken_ = true;  // its descriptor may soon belong to another client
  idle_ = false;
  CancelReadTimer();
  stream_.close();
  if (hooks_.closed) hooks_.closed(this);
}

}  // namespace http
