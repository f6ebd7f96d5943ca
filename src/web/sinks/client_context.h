#pragma once
// The cancellation context of a request that answers with one reply (no
// token stream): cancelled as soon as the client hangs up, through the same
// connection watch the page sinks use. Create it after the body has been read,
// on the handler's thread; it lives for the handler's work.
//   sinks::ClientContext client(w, r);
//   ffmpeg.MOV2GIF(client.Ctx(), ...);   // a hang-up kills ffmpeg
#include "core/base/context.h"
#include "web/sinks/sinks.h"

namespace sinks {

class ClientContext {
 public:
  ClientContext(http::Response& w, http::Request& r);
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;
  ~ClientContext();

  const base::Context& Ctx() const { return ctx_; }

 private:
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  PageSink watch_;  // writes nothing: only its connection watch is used
};

}  // namespace sinks
