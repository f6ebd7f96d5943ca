/*
 * Runs the generation step shared by text capabilities, sending the prefix before the model
 * produces any token.
 */
#include "capabilities/text_run.h"

#include "capabilities/frame.h"
#include "capabilities/sampler_rows.h"

namespace capabilities {

base::Error GenerateText(const CapContext& cc, core::TokenSink* sink, core::CoreLLM* model, std::string_view mode,
                         const std::vector<std::string>& images, const std::vector<core::ChatMessage>& messages,
                         std::string_view sampler_case) {
  sink->OnToken(sink->SPrefix());
  SamplerPtr sampler = OwnSampler(model->BuildGenStyle(SamplerFor(sampler_case)));
  // The sampler is only lent for this call. An error goes to the sink and not to the return value.
  if (auto err = model->GenerateX(cc.Ctx, std::string(mode), images, messages, sink, cc.MaxToken, sampler.get()))
    sink->OnError(err);
  return {};
}

}  // namespace capabilities
