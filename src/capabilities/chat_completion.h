#pragma once
// chat_completion: the client's own messages, sampler values and stop
// strings, generated in mode "default" (no fixed system prompt). Holds only
// the model (not owned), so one instance serves concurrent calls.
//
// Payload: "messages" (history entries, non-empty), optional "images" (paths,
// attached to the last message), "sampler" (an object with any of temp,
// top_p, top_k, min_p, seed, penalty_freq, penalty_present) and "stop" (texts).
#include <cstdint>
#include <string>
#include <vector>

#include "capabilities/capability.h"
#include "core/interfaces/core_llm.h"

namespace capabilities {

// How a completed run ended, told to a sink that implements ChatSink.
struct ChatFinish {
  std::string reason;  // "stop" (the model ended or a stop string came) or "length" (max tokens)
  int32_t prompt_tokens = 0;
  int32_t completion_tokens = 0;
};

// A sink that wants the finish: OnFinish once, after the last OnToken and
// before OnDone, only when the run was neither failed nor cancelled.
class ChatSink : public core::TokenSink {
 public:
  virtual void OnFinish(const ChatFinish& f) = 0;
};

// The error a run reports when it was cancelled from outside (a newer call of
// the same key, a stop, or the reader going away).
inline constexpr const char* kChatCancelled = "generation cancelled";

class ChatCompletionCab : public Capability {
 public:
  explicit ChatCompletionCab(core::CoreLLM* model) : Model(model) {}
  core::Payload InputSchema() override;
  std::string Name() override { return "chat_completion"; }
  // Emits no start prefix: the answer is the model's text only. Text that
  // could still become a stop string is held back until it cannot.
  base::Error Run(const CapContext& cc, core::TokenSink* sink) override;
  core::CoreLLM* Model;
};

// Reads the "sampler" object onto the baseline settings; an error names the
// offending key.
base::Error ReadSampler(const core::Payload& sampler, core::SamplerSettings* out);

}  // namespace capabilities
