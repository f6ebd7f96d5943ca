#pragma once
// Notice of a client that hangs up while its request is still being worked
// on: a watcher thread polls the request's connection and calls `on_hangup`
// once when the peer closes it (Request::ClientGone). Stopped (and joined)
// by its destructor; make it
// inside the handler, while the connection's thread waits for the handler.
#include <functional>
#include <thread>

#include "web/http/request.h"

namespace sinks {

class HangupWatch {
 public:
  HangupWatch() = default;
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;
  ~HangupWatch();

  // False when no watcher can be made (nothing is called then).
  bool Start(const http::Request& r, std::function<void()> on_hangup);

 private:
  std::thread watcher_;
  int wake_fd_ = -1;
};

}  // namespace sinks
