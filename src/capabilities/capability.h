#pragma once
// One named AI operation. A single instance serves every call, possibly from
// several threads at once; Run reports only through the sink and calls OnDone
// exactly once, last, on every way out.
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "duck/payload.h"
#include "duck/sink.h"

namespace caps {

struct CapContext {
  base::Context Ctx = base::Context::Background();
  duck::D Payload = duck::D::object();
  int32_t MaxToken = 0;
};

class Capability {
 public:
  virtual ~Capability() = default;
  // Releases what the capability holds (only the speech capability holds anything).
  virtual base::Error Close() { return {}; }
  virtual duck::D InputSchema() = 0;
  virtual std::string Name() = 0;
  // The result repeats what the sink was told; callers ignore it.
  virtual base::Error Run(const CapContext& cc, duck::SINK* sink) = 0;
};

}  // namespace caps
