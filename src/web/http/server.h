#pragma once
// The HTTP server: Beast connections (web/http/connection.h) on two I/O
// threads, up to a cap (idle ones are closed first when it is reached, and
// with all busy a newcomer gets 503); each request runs on a thread of its
// own while it is served, routed through one Mux.
// Time-outs (0: none): read bounds the whole request head and body (408, then
// close), write the whole reply (streams are cut after it), idle a kept-alive
// connection between requests. Heads over 1 MiB get 431, bodies read past
// their route's limit (8 MiB, 128 MiB under /v1, where the handler sets
// none; multipart has none) 413, unknown methods 501.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/base/error.h"
#include "web/http/connection.h"
#include "web/http/mux.h"

namespace http {

// Go's SplitHostPort for a listen address: "host:port", "[v6]:port", ":port"
// (all interfaces). Port 0 picks a free one.
base::Error SplitListenAddress(const std::string& addr, std::string* host, int* port);

class Server {
 public:
  static constexpr size_t kDefaultMaxConnections = 512;
  Server(std::shared_ptr<Mux> root, ServerTimeouts t = {}, size_t max_connections = kDefaultMaxConnections);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Raises the open-file limit to its hard limit, binds `addr`; errors read like Go's: "listen tcp 127.0.0.1:80: bind:
  // permission denied", "listen tcp: address x: missing port in address".
  base::Error Listen(const std::string& addr);
  // The bound port (after Listen).
  int Port() const { return port_; }
  // Serves until Stop; an error when accepting fails.
  base::Error Serve();
  // Stops accepting, closes idle connections, waits for the running
  // exchanges to end and for Serve to return.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace http
