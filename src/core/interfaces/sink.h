#pragma once
// Where a capability's answer goes. Contract for one run (guaranteed by the
// capability, not by the sink): SPrefix at most once and first, then OnToken
// pieces in order and any number of OnError, then exactly one OnDone, last.
// All calls of one run come from the task that runs it.
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"

namespace core {

class TokenSink {
 public:
  virtual ~TokenSink() = default;
  virtual void OnDone() = 0;
  virtual void OnError(const base::Error& err) = 0;
  virtual void OnToken(std::string_view piece) = 0;
  virtual std::string SPrefix() = 0;
  // Before the run: a function that stops this run alone. A sink whose
  // reader has gone (a web client that hung up) calls it.
  virtual void SetStop(base::CancelFunc stop) {}
};

}  // namespace core
