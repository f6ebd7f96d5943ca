#pragma once
// The language model as capabilities see it; implemented by engine::LocalAI.
// All operations may be called from any thread; GenerateX borrows one of the
// engine's workers for its whole run (a caller beyond the pool size waits).
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/interfaces/payload.h"
#include "core/interfaces/sampler_settings.h"
#include "core/interfaces/sink.h"

struct llama_sampler;

namespace core {

using TokenSink = TokenSink;
using Mode = std::string;

// One device the loaded model uses and how many of its layers it holds.
struct ModelDevice {
  std::string name, description;
  uint64_t free = 0, total = 0;  // bytes, as the device reported them at load
  int layers = 0;
};

// What a generation whose prompt does not fit the model's context wraps
// (%w, so Is() finds it); it fails before anything is evaluated. An answer
// that fills the context is no error: it ends like one at its token limit.
const base::Error& ErrContextLengthExceeded();

class CoreLLM {
 public:
  virtual ~CoreLLM() = default;
  // A new sampler chain; the caller frees it with llama_sampler_free. Null when
  // none could be built.
  virtual llama_sampler* BuildGenStyle(const SamplerSettings& s) = 0;
  virtual std::string DESC() = 0;
  // Mean of the token embeddings, scaled to unit length.
  virtual base::Error Embed(const std::string& text, std::vector<float>* out) = 0;
  // One streaming generation. Emits only through sink->OnToken; never calls
  // OnError, OnDone or SPrefix. Stops early, with success, when ctx is cancelled.
  virtual base::Error GenerateX(const base::Context& ctx, const Mode& mode, const std::vector<std::string>& images,
                                const std::vector<ChatMessage>& messages, TokenSink* sink, int32_t max_tokens,
                                llama_sampler* sampler) = 0;
  // The devices the model is spread over; empty when it runs on this machine only.
  virtual std::vector<ModelDevice> Devices() { return {}; }
};

}  // namespace core
