#pragma once
// Token counts of one generation, for a sink that asks for them (API clients
// report usage). GenerateX looks for this interface on its sink; sinks
// without it see no difference.
#include <cstdint>

namespace engine {

struct Usage {
  int32_t prompt_tokens = 0;      // positions evaluated before sampling, a cached prefix and images included
  int32_t completion_tokens = 0;  // tokens sampled; the end-of-generation token is not counted
  bool limit = false;             // ended at max_tokens or because the context was full
};

class UsageSink {
 public:
  virtual ~UsageSink() = default;
  // Once per generation that got as far as sampling, after its last OnToken,
  // on the generating thread. Such a sink learns of the token limit here and
  // is not sent the limit notice text.
  virtual void OnUsage(const Usage& u) = 0;
};

}  // namespace engine
