/*
 * Accepts TCP connections and runs each request on a thread of its own, while a small pool of I/O
 * threads drives the sockets. Listen binds the port, Serve blocks while the I/O loop runs, and
 * Stop, called from another thread, ends it. A new socket passes through Accept and Admit; its
 * connection calls back into StartExchange for a request and into Leave when it closes. Exchange
 * routes the request through the Mux and delivers the reply. The list of live connections and the
 * count of running exchanges, both guarded by mu, tell Stop when everything has ended.
 */
#include "web/http/server.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/log.h"
#include "web/http/request.h"
#include "web/http/response.h"

namespace http {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Threads that run the sockets; the exchanges have threads of their own.
constexpr int kIoThreads = 2;

// Largest body a route reads whole (JSON, forms), counted after inflating,
// where its handler sets no limit of its own. Multipart uploads have none
// here: their handlers stage parts on disk.
size_t BodyLimit(const std::string& path) {
  // The slash in the prefix test keeps a path such as "/v1beta" out of this case; it gets the 8
  // MiB default.
  if (path == "/v1" || path.rfind("/v1/", 0) == 0) return 128u << 20;  // a few images as data URLs
  if (path == "/api/tool/Chinese") return 10u << 20;                   // the form's own limit
  return 8u << 20;
}

// Bytes of an unread body the server reads past to keep the connection.
constexpr size_t kDrainLimit = 1 << 20;

std::string ErrnoText(int e) {
  switch (e) {
    case EADDRINUSE: return "address already in use";
    case EACCES: return "permission denied";
    case EADDRNOTAVAIL: return "cannot assign requested address";
    default: return std::strerror(e);
  }
}

constexpr int kBacklog = 1024;

// Each connection holds a descriptor: use all the system allows.
void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) base::Eprint(std::string("http: cannot raise the open-file limit: ") + std::strerror(errno));
}


// Replaces the reply with a short text and closes afterwards. It must come before the reply is
// committed, since Discard has no effect later.
void Refuse(Response& res, Connection& conn, int status, const char* text) {
  res.Discard(status);
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.Write(text);
  conn.CloseAfter();
}

}  // namespace

base::Error SplitListenAddress(const std::string& addr, std::string* host, int* port) {
  auto missing = [&](const char* what) {
    return base::Error::New("listen tcp: address " + addr + ": " + what);
  };
  std::string h, p;
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos) return missing("missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return missing("missing port in address");
    h = addr.substr(1, close - 1);
    p = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return missing("missing port in address");
    h = addr.substr(0, colon);
    // An IPv6 host has colons of its own, so it is accepted only in brackets.
    if (h.find(':') != std::string::npos) return missing("too many colons in address");
    p = addr.substr(colon + 1);
  }
  // The length and digit tests come first, so std::stoi can neither throw nor overflow: "65536"
  // reaches the range test, "123456" does not. Port 0 passes.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) > 65535)
    return base::Error::New("listen tcp: address " + addr + ": invalid port");
  *host = h.empty() ? "0.0.0.0" : h;
  *port = std::stoi(p);
  return {};
}

// mu guards live, evicted, exchanges and serving. stopping is atomic because Accept reads it
// without the lock.
struct Server::Impl {
  std::shared_ptr<Mux> root;
  ServerTimeouts t;
  size_t cap;
  std::string addr;
  std::mutex mu;
  std::condition_variable cv;
  std::list<Connection*> live;  // oldest first
  // Connections told to shut that have not left yet. They are still in live but do not count
  // towards the cap: with cap 100, 100 live and 1 evicted, one more gets in.
  std::set<Connection*> evicted;
  int exchanges = 0;
  std::atomic<bool> stopping{false};
  bool serving = false;
  // Destroyed before the bookkeeping above: dropped handlers may end connections.
  asio::io_context io{kIoThreads};
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  // One accept is pending at a time, and each completion starts the next. The strand keeps the
  // handlers of one socket from running at once on two I/O threads.
  void Accept() {
    acceptor.async_accept(asio::make_strand(io), [this](boost::system::error_code ec, tcp::socket socket) {
      if (stopping || ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors, most likely: wait for some to be freed.
        base::Eprint("http: accept: " + ec.message() + "; retrying");
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([this](boost::system::error_code e) {
          if (!e && !stopping) Accept();
        });
        return;
      }
      Admit(std::move(socket));
      Accept();
    });
  }

  // Takes the connection in, making room by closing the oldest idle one at
  // the cap; with every connection busy it gets 503.
  void Admit(tcp::socket socket) {
    Connection::Hooks hooks;
    hooks.start = [this](const std::shared_ptr<Connection>& c, RequestHead head) { return StartExchange(c, std::move(head)); };
    hooks.closed = [this](Connection* c) { Leave(c); };
    hooks.stopping = &stopping;
    auto c = std::make_shared<Connection>(std::move(socket), t, std::move(hooks));
    bool refused = false;
    {
      std::lock_guard lk(mu);
      if (live.size() - evicted.size() >= cap) {
        Connection* victim = nullptr;
        for (Connection* o : live)
          if (o->Idle() && !evicted.count(o)) {
            victim = o;
            break;
          }
        if (victim == nullptr) {
          refused = true;
        } else {
          // The pointer is valid because Leave removes it under mu. Shut runs with mu held, here
          // and in Stop, so it must not call the closed hook directly: Leave would lock mu again.
          victim->Shut();
          evicted.insert(victim);
        }
      }
      if (!refused) live.push_back(c.get());
    }
    if (refused) return c->Refuse(503);
    c->Start();
  }

  void Leave(Connection* c) {
    std::lock_guard lk(mu);
    live.remove(c);
    evicted.erase(c);
    cv.notify_all();
  }

  bool StartExchange(const std::shared_ptr<Connection>& c, RequestHead head) {
    {
      std::lock_guard lk(mu);
      // Counted before the thread starts, so that Stop cannot see zero while an exchange is about
      // to begin.
      exchanges++;
    }
    try {
      std::thread([this, conn = std::shared_ptr<Connection>(c), head = std::move(head)]() mutable {
        Exchange(*conn, std::move(head));
        conn->EndExchange();
        // The connection is released before the count drops, because Stop may return, and the
        // server be destroyed, once the count reaches zero. The notify runs under mu for the same
        // reason.
        conn.reset();
        std::lock_guard lk(mu);
        exchanges--;
        cv.notify_all();
      }).detach();
      return true;
    } catch (const std::system_error& e) {
      base::Eprint(std::string("http: cannot start a thread for a request, refusing it: ") + e.what());
      std::lock_guard lk(mu);
      exchanges--;
      cv.notify_all();
      return false;
    }
  }

  // One request: routed, its unread body drained, its reply written.
  void Exchange(Connection& conn, RequestHead head) {
    // Marks this as the connection's own thread, so that a streamed Response::Write made on it
    // does not wait for a sender that is itself.
    Connection::SetCurrent(&conn);
    Request req(std::move(head), &conn);
    Response res;
    size_t limit = BodyLimit(req.Path());
    res.SetWriteDeadline(conn.WriteDeadline());
    req.SetBodyLimit(limit);
    if (req.UnsupportedEncoding()) {
      Refuse(res, conn, 415, "415 unsupported Content-Encoding\n");
    } else if (req.HasHeader("Content-Length") && !req.IsMultipart() &&
               std::strtoull(req.Header("Content-Length").c_str(), nullptr, 10) > limit) {
      // A declared length over the limit is refused before any handler runs; a number too large
      // for strtoull saturates and is refused too. A body without Content-Length is caught by
      // BodyTooLarge after routing.
      Refuse(res, conn, 413, "413 request body too large\n");
    } else {
      try {
        root->ServeHTTP(req, res);
      } catch (const std::exception& e) {
        // Normally caught by the recovery middleware; this is the last line.
        base::Eprint(std::string("panic: ") + e.what());
        res.Discard(500);
      } catch (...) {
        base::Eprint("panic: unknown exception");
        res.Discard(500);
      }
      // Leftover body bytes would be taken for the start of the next request, so the connection is
      // kept only when the whole body was read.
      bool whole = req.DrainAndDetach(kDrainLimit);
      // These refusals override even a reply the handler has finished, as long as none of it is
      // committed.
      if (!res.Committed()) {
        if (req.BodyTooLarge()) {
          Refuse(res, conn, 413, "413 request body too large\n");
        } else if (conn.ReadTimedOut() && !whole) {
          Refuse(res, conn, 408, "408 request timeout\n");
        }
      }
      if (!whole) conn.CloseAfter();
    }
    res.Deliver(req, conn);
    Connection::SetCurrent(nullptr);
  }
};

Server::Server(std::shared_ptr<Mux> root, ServerTimeouts t, size_t max_connections) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root);
  impl_->t = t;
  // With a cap of 0, Admit would find the server full every time and refuse every connection.
  impl_->cap = std::max<size_t>(max_connections, 1);
}

Server::~Server() { Stop(); }

base::Error Server::Listen(const std::string& addr) {
  std::string host;
  int port = 0;
  if (auto err = SplitListenAddress(addr, &host, &port)) return err;
  impl_->addr = addr;
  RaiseFileLimit();
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) {
    tcp::resolver resolver(impl_->io);
    auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || found.empty()) return base::Error::New("listen tcp " + addr + ": lookup " + host + ": no such host");
    ip = found.begin()->endpoint().address();
  }
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  auto fail = [&](const char* what) {
    boost::system::error_code ignored;
    a.close(ignored);
    // Closing reports into ignored, so ec still holds the error that made the step fail.
    return base::Error::New("listen tcp " + addr + ": " + what + ": " + ErrnoText(ec.value()));
  };
  if (a.open(ep.protocol(), ec)) return fail("socket");
  // SO_REUSEPORT is left off: a second instance must not share the port.
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC);  // a restart or a child must not keep the port
  if (a.bind(ep, ec)) return fail("bind");
  if (a.listen(kBacklog, ec)) return fail("listen");
  // For port 0 the system picks one, and this reads it back.
  port_ = a.local_endpoint(ec).port();
  return {};
}

base::Error Server::Serve() {
  auto& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    if (m.stopping || !m.acceptor.is_open()) return base::Error::New("accept tcp " + m.addr + ": use of closed network connection");
    m.serving = true;
    // Keeps io.run() from returning when no handler is pending, for example after the acceptor
    // closes while exchanges are still running.
    m.work.emplace(m.io.get_executor());
  }
  asio::post(m.io, [&m] { m.Accept(); });
  std::vector<std::thread> helpers;
  // Starts at 1 because the calling thread runs the loop too; it can carry on alone if no helper
  // starts.
  for (int i = 1; i < kIoThreads; i++) {
    try {
      helpers.emplace_back([&m] { m.io.run(); });
    } catch (const std::system_error& e) {
      base::Eprint(std::string("http: cannot start an I/O thread: ") + e.what());
    }
  }
  m.io.run();
  for (auto& h : helpers) h.join();
  std::lock_guard lk(m.mu);
  m.serving = false;
  m.cv.notify_all();
  return {};
}

// Blocks until the running exchanges are over, so calling it from a handler would wait for itself.
// Once stopped, further calls return at once.
void Server::Stop() {
  auto& m = *impl_;
  std::unique_lock lk(m.mu);
  if (m.stopping && !m.serving) return;
  m.stopping = true;
  if (!m.serving) {
    boost::system::error_code ec;
    m.acceptor.close(ec);
    return;
  }
  // Closing ends the pending accept with operation_aborted and cancelling ends the retry wait, and
  // neither handler then starts another accept.
  asio::post(m.io, [&m] {
    boost::system::error_code ec;
    m.acceptor.close(ec);
    m.retry.cancel();
  });
  // Idle connections end now, busy ones after their exchange.
  for (Connection* c : m.live) c->Shut();
  // The I/O loop must keep running until this wait is over, since busy connections still need it
  // to finish and leave. Only then is it stopped, and the last wait lets Serve join its helpers.
  m.cv.wait(lk, [&] { return m.live.empty() && m.exchanges == 0; });
  m.work.reset();
  m.io.stop();
  m.cv.wait(lk, [&] { return !m.serving; });
}

}  // namespace http
