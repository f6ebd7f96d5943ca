#pragma once
// The language model as capabilities see it; implemented by krai::LocalAI.
// All operations may be called from any thread; GenerateX borrows one of the
// engine's workers for its whole run (a caller beyond the pool size waits).
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "duck/payload.h"
#include "duck/sampler_settings.h"
#include "duck/sink.h"

struct llama_sampler;

namespace duck {

using TokenSink = SINK;
using Mode = std::string;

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
};

}  // namespace duck
