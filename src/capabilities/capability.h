#pragma once
// One named AI operation. A single instance serves every call, possibly from
// several threads at once; Run reports only through the sink and calls OnDone
// exactly once, last, on every way out.
#include <cstdint>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/interfaces/payload.h"
#include "core/interfaces/sink.h"

namespace capabilities {

struct CapContext {
  base::Context Ctx = base::Context::Background();
  core::Payload Payload = core::Payload::object();
  int32_t MaxToken = 0;
};

class Capability {
 public:
  virtual ~Capability() = default;
  // Releases what the capability holds (only the speech capability holds anything).
  virtual base::Error Close() { return {}; }
  virtual core::Payload InputSchema() = 0;
  virtual std::string Name() = 0;
  // The result repeats what the sink was told; callers ignore it.
  virtual base::Error Run(const CapContext& cc, core::TokenSink* sink) = 0;
};

}  // namespace capabilities
