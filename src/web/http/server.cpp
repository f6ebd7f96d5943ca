#include "web/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/base/log.h"

namespace http {
namespace {

// One detached thread per accepted connection; shutdown waits for all.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      running_++;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lk(mu_);
      if (--running_ == 0) cv_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

struct Exchange {
  Exchange(const httplib::Request& raw, const httplib::ContentReader* reader) : req(raw, reader) {}
  Request req;
  Response res;
};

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

struct Server::Impl {
  httplib::Server http;
  std::shared_ptr<Mux> root;
  ServerTimeouts t;
  std::string addr;

  void Handle(const httplib::Request& raw, httplib::Response& out, const httplib::ContentReader* reader) {
    auto ex = std::make_shared<Exchange>(raw, reader);
    ex->res.SetWriteDeadline(std::chrono::steady_clock::now() + t.write);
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
    ex->req.DrainAndDetach();
    if (ex->res.Streaming()) {
      // httplib would gzip a text stream and hold pieces back in the
      // compressor; streamed pieces must go out as they come. The request
      // object is httplib's own mutable one.
      const_cast<httplib::Request&>(raw).headers.erase("Accept-Encoding");
    }
    Response::Deliver(ex, &ex->res, out);
  }
};

Server::Server(std::shared_ptr<Mux> root, ServerTimeouts t) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root);
  impl_->t = t;
  auto& s = impl_->http;
  s.new_task_queue = [] { return new ThreadPerConnection(); };
  auto secs = [](std::chrono::milliseconds d) { return std::chrono::duration_cast<std::chrono::microseconds>(d); };
  s.set_read_timeout(secs(t.read));
  s.set_write_timeout(secs(t.write));
  s.set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(t.idle).count()));
  s.set_keep_alive_max_count(1000);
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
  bool ok;
  if (port == 0) {
    port = impl_->http.bind_to_any_port(host);
    ok = port > 0;
  } else {
    ok = impl_->http.bind_to_port(host, port);
  }
  if (!ok) return base::Error::New("listen tcp " + addr + ": " + BindFailure(host, port));
  port_ = port;
  return {};
}

base::Error Server::Serve() {
  if (!impl_->http.listen_after_bind()) return base::Error::New("accept tcp " + impl_->addr + ": use of closed network connection");
  return {};
}

void Server::Stop() {
  if (impl_->http.is_running()) impl_->http.stop();
}

}  // namespace http
