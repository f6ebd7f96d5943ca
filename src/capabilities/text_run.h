#pragma once
// The tail of a text capability's run, after validation: the sink's prefix,
// the sampler for `sampler_case` (freed before the caller's OnDone guard
// fires) and the generation, whose failure goes to OnError. Always success.
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/capability.h"
#include "core/interfaces/core_llm.h"

namespace capabilities {

base::Error GenerateText(const CapContext& cc, core::TokenSink* sink, core::CoreLLM* model, std::string_view mode,
                         const std::vector<std::string>& images, const std::vector<core::ChatMessage>& messages,
                         std::string_view sampler_case);

}  // namespace capabilities
