#include "web/sinks/client_context.h"

namespace sinks {

ClientContext::ClientContext(http::Response& w, http::Request& r) : watch_(w, r, kNoPrefix) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  watch_.SetStop(cancel_);
}

ClientContext::~ClientContext() {
  // The work is over; the watch stops with watch_ after this.
  if (cancel_) cancel_();
}

}  // namespace sinks
