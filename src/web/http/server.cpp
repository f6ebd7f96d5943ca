#include "web/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <set>
#include <system_error>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/base/log.h"

namespace http {
namespace {

// A thread per accepted connection; shutdown waits for all. When no thread
// can be made the connection is refused (closed) and the server goes on.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      running_++;
    }
    try {
      std::thread([this, fn] {
        fn();
        Done();
      }).detach();
    } catch (const std::system_error& e) {
      base::Eprint(std::string("http: cannot start a connection thread, refusing the connection: ") + e.what());
      refusing = true;
      fn();
      refusing = false;
      Done();
    }
  }
  void shutdown() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0; });
  }
  // Set while a connection is handed over without a thread of its own.
  static thread_local bool refusing;

 private:
  void Done() {
    std::lock_guard lk(mu_);
    if (--running_ == 0) cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

thread_local bool ThreadPerConnection::refusing = false;

// The live connections, for the cap and for shutdown.
class Connections {
 public:
  explicit Connections(size_t cap) : cap_(std::max<size_t>(cap, 1)) {}
  // False when the cap is reached and no idle connection can make room.
  bool Admit(Connection* c) {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    if (live_.size() - evicted_.size() >= cap_) {
      Connection* victim = nullptr;
      for (Connection* o : live_)  // oldest first
        if (o->Idle() && !evicted_.count(o)) {
          victim = o;
          break;
        }
      if (victim == nullptr) return false;
      victim->Shut();
      evicted_.insert(victim);
    }
    live_.push_back(c);
    return true;
  }
  void Leave(Connection* c) {
    std::lock_guard lk(mu_);
    live_.remove(c);
    evicted_.erase(c);
  }
  // No new connections; idle ones end now, busy ones after their exchange.
  void StopAll() {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (Connection* o : live_)
      if (o->Idle()) o->Shut();
  }
  const std::atomic<bool>& Stopping() const { return stopping_; }

 private:
  std::mutex mu_;
  size_t cap_;
  std::list<Connection*> live_;
  std::set<Connection*> evicted_;
  std::atomic<bool> stopping_{false};
};

struct Exchange {
  Exchange(const httplib::Request& raw, const httplib::ContentReader* reader) : req(raw, reader) {}
  Request req;
  Response res;
};

// Largest body a route reads whole (JSON, forms), counted after inflating,
// where its handler sets no limit of its own. Multipart uploads have none
// here: their handlers stage parts on disk.
size_t BodyLimit(const std::string& path) {
  if (path == "/v1" || path.rfind("/v1/", 0) == 0) return 128u << 20;  // a few images as data URLs
  if (path == "/api/tool/Chinese") return 10u << 20;                   // the form's own limit
  return 8u << 20;
}

// Bytes of an unread body the server reads past to keep the connection.
constexpr size_t kDrainLimit = 1 << 20;

bool KnownMethod(const std::string& m) {
  static const std::set<std::string> known = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "CONNECT"};
  return known.count(m) > 0;
}

bool IsToken(const std::string& m) {
  if (m.empty() || m.size() > 32) return false;
  for (unsigned char c : m)
    if (!(std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c))) return false;
  return true;
}

void Refuse(httplib::Response& out, int status, const std::string& text) {
  out.status = status;
  out.set_content(text, "text/plain; charset=utf-8");
  out.set_header("Connection", "close");
}

std::string ErrnoText(int e) {
  switch (e) {
    case EADDRINUSE: return "address already in use";
    case EACCES: return "permission denied";
    case EADDRNOTAVAIL: return "cannot assign requested address";
    default: return std::strerror(e);
  }
}

// Why bind failed, found by trying it ourselves (httplib only says false).
std::string BindFailure(const std::string& host, int port) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return "lookup " + host + ": no such host";
  std::string why = "bind: unknown failure";
  for (auto* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) continue;
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) why = "bind: " + ErrnoText(errno);
    close(fd);
    break;
  }
  freeaddrinfo(res);
  return why;
}

constexpr int kBacklog = 1024;

// Each connection holds a descriptor: use all the system allows.
void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) base::Eprint(std::string("http: cannot raise the open-file limit: ") + std::strerror(errno));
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
    if (h.find(':') != std::string::npos) return missing("too many colons in address");
    p = addr.substr(colon + 1);
  }
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) > 65535)
    return base::Error::New("listen tcp: address " + addr + ": invalid port");
  *host = h.empty() ? "0.0.0.0" : h;
  *port = std::stoi(p);
  return {};
}

// httplib's server with connections of our own: it parses each request and
// writes each reply through a Connection.
class Engine : public httplib::Server {
 public:
  explicit Engine(std::function<void(socket_t)> serve) : serve_(std::move(serve)) {}
  socket_t ListenSocket() const { return svr_sock_; }
  // Reads one request from `c`, routes it and writes the reply.
  bool Process(Connection& c, bool last, bool& closed) { return process_request(c, last, closed, nullptr); }

 private:
  bool process_and_close_socket(socket_t sock) override;
  std::function<void(socket_t)> serve_;
};

struct Server::Impl {
  explicit Impl(size_t cap) : http([this](socket_t sock) { Serve(sock); }), conns(cap) {}
  Engine http;
  std::shared_ptr<Mux> root;
  ServerTimeouts t;
  Connections conns;
  std::string addr;

  void Handle(const httplib::Request& raw, httplib::Response& out, const httplib::ContentReader* reader) {
    Connection* conn = Connection::Current();
    if (conn) conn->HeadDone();
    bool chunked = raw.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    bool has_length = raw.has_header("Content-Length");
    // HTTP/1.1: neither header means no body; do not wait for one.
    if (!chunked && !has_length) reader = nullptr;
    size_t limit = BodyLimit(raw.path);
    if (reader && has_length && !raw.is_multipart_form_data() &&
        std::strtoull(raw.get_header_value("Content-Length").c_str(), nullptr, 10) > limit) {
      if (conn) conn->CloseAfter();
      return Refuse(out, 413, "413 request body too large\n");
    }
    auto ex = std::make_shared<Exchange>(raw, reader);
    ex->req.SetBodyLimit(limit);
    ex->res.SetWriteDeadline(conn ? conn->WriteDeadline() : std::chrono::steady_clock::time_point::max());
    try {
      root->ServeHTTP(ex->req, ex->res);
    } catch (const std::exception& e) {
      // Normally caught by the recovery middleware; this is the last line.
      base::Eprint(std::string("panic: ") + e.what());
      ex->res.Discard(500);
    } catch (...) {
      base::Eprint("panic: unknown exception");
      ex->res.Discard(500);
    }
    bool whole = ex->req.DrainAndDetach(kDrainLimit);
    if (!ex->res.Committed()) {
      if (ex->req.BodyTooLarge()) {
        ex->res.Discard(413);
        ex->res.SetHeader("Content-Type", "text/plain; charset=utf-8");
        ex->res.Write("413 request body too large\n");
      } else if (conn && conn->ReadTimedOut()) {
        ex->res.Discard(408);
        ex->res.SetHeader("Content-Type", "text/plain; charset=utf-8");
        ex->res.Write("408 request timeout\n");
      }
    }
    if (conn && (!whole || conn->ReadTimedOut())) {
      conn->CloseAfter();
      ex->res.SetHeader("Connection", "close");
    }
    if (ex->res.Streaming()) {
      // httplib would gzip a text stream and hold pieces back in the
      // compressor; streamed pieces must go out as they come. The request
      // object is httplib's own mutable one.
      const_cast<httplib::Request&>(raw).headers.erase("Accept-Encoding");
    }
    Response::Deliver(ex, &ex->res, out);
  }

  // One connection's requests until it closes, times out or is evicted.
  void Serve(int sock) {
    Connection c(sock, t);
    if (ThreadPerConnection::refusing) {
      ::close(sock);  // on the accepting thread: no waiting here
      return;
    }
    if (!conns.Admit(&c)) {
      c.WriteBare(503, "Service Unavailable");
      c.CloseGracefully();
      return;
    }
    constexpr int kMaxRequests = 1000;
    for (int n = 0; n < kMaxRequests; n++) {
      if (conns.Stopping() || !c.AwaitRequest(conns.Stopping())) break;
      std::string method = c.PeekMethod();
      if (method.empty() && c.ReadTimedOut()) {
        c.WriteBare(408, "Request Timeout");
        break;
      }
      if (IsToken(method) && !KnownMethod(method)) {
        c.WriteBare(501, "Not Implemented");
        break;
      }
      bool closed = false;
      Connection::SetCurrent(&c);
      bool ok = http.Process(c, n + 1 == kMaxRequests, closed);
      Connection::SetCurrent(nullptr);
      if (c.InHead() && c.HeadTooLarge()) {
        c.WriteBare(431, "Request Header Fields Too Large");
        break;
      }
      if (c.InHead() && c.ReadTimedOut()) {
        c.WriteBare(408, "Request Timeout");
        break;
      }
      if (!ok || closed || c.Broken() || c.ClosingAfter()) break;
    }
    conns.Leave(&c);
    c.CloseGracefully();
  }
};

bool Engine::process_and_close_socket(socket_t sock) {
  serve_(sock);
  return true;
}

Server::Server(std::shared_ptr<Mux> root, ServerTimeouts t, size_t max_connections)
    : impl_(std::make_unique<Impl>(max_connections)) {
  impl_->root = std::move(root);
  impl_->t = t;
  auto& s = impl_->http;
  s.new_task_queue = [] { return new ThreadPerConnection(); };
  s.set_keep_alive_max_count(1000);
  s.set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(t.idle).count()));
  s.set_tcp_nodelay(true);
  // SO_REUSEPORT (httplib's default) would let a second instance share the port.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    fcntl(sock, F_SETFD, FD_CLOEXEC);  // a restart or a child must not keep the port
  });
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.body.clear();
  });
  Impl* impl = impl_.get();
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) { impl->Handle(req, res, nullptr); };
  auto with_body = [impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& cr) {
    impl->Handle(req, res, &cr);
  };
  // httplib has no tables for these; the router answers them (405 and Allow).
  s.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "TRACE" && req.method != "CONNECT") return httplib::Server::HandlerResponse::Unhandled;
    impl->Handle(req, res, nullptr);
    return httplib::Server::HandlerResponse::Handled;
  });
  s.Get(".*", plain);
  s.Options(".*", plain);
  s.Post(".*", with_body);
  s.Put(".*", with_body);
  s.Patch(".*", with_body);
  s.Delete(".*", with_body);
  s.Post(".*", plain);
  s.Put(".*", plain);
  s.Patch(".*", plain);
  s.Delete(".*", plain);
}

Server::~Server() { Stop(); }

base::Error Server::Listen(const std::string& addr) {
  std::string host;
  int port = 0;
  if (auto err = SplitListenAddress(addr, &host, &port)) return err;
  impl_->addr = addr;
  RaiseFileLimit();
  bool ok;
  if (port == 0) {
    port = impl_->http.bind_to_any_port(host);
    ok = port > 0;
  } else {
    ok = impl_->http.bind_to_port(host, port);
  }
  if (!ok) return base::Error::New("listen tcp " + addr + ": " + BindFailure(host, port));
  // httplib listens with a backlog of 5; a burst of clients must not wait.
  ::listen(impl_->http.ListenSocket(), kBacklog);
  port_ = port;
  return {};
}

base::Error Server::Serve() {
  if (!impl_->http.listen_after_bind()) return base::Error::New("accept tcp " + impl_->addr + ": use of closed network connection");
  return {};
}

void Server::Stop() {
  impl_->conns.StopAll();
  if (impl_->http.is_running()) impl_->http.stop();
}

}  // namespace http
