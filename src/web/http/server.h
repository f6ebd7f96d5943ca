#pragma once
// The HTTP server: cpp-httplib with one thread per connection (a stream
// never starves other clients), every request routed through one Mux.
// Time-outs: read and write bound each socket operation, and a whole reply
// must be written within `write` (streams are cut after it); idle bounds a
// kept-alive connection between requests.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/base/error.h"
#include "web/http/mux.h"

namespace http {

struct ServerTimeouts {
  std::chrono::milliseconds read{50000}, write{900000}, idle{120000};
};

// Go's SplitHostPort for a listen address: "host:port", "[v6]:port", ":port"
// (all interfaces). Port 0 picks a free one.
base::Error SplitListenAddress(const std::string& addr, std::string* host, int* port);

class Server {
 public:
  Server(std::shared_ptr<Mux> root, ServerTimeouts t = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `addr`; errors read like Go's: "listen tcp 127.0.0.1:80: bind:
  // permission denied", "listen tcp: address x: missing port in address".
  base::Error Listen(const std::string& addr);
  // The bound port (after Listen).
  int Port() const { return port_; }
  // Serves until Stop; an error when accepting fails.
  base::Error Serve();
  // Stops accepting and waits for the connections' threads to end.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace http
