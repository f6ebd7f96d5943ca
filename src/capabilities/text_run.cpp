#include "caps/text_run.h"

#include "caps/frame.h"
#include "caps/sampler_rows.h"

namespace caps {

base::Error GenerateText(const CapContext& cc, duck::SINK* sink, duck::CoreLLM* model, std::string_view mode,
                         const std::vector<std::string>& images, const std::vector<duck::ChatMessage>& messages,
                         std::string_view sampler_case) {
  sink->OnToken(sink->SPrefix());
  SamplerPtr sampler = OwnSampler(model->BuildGenStyle(SamplerFor(sampler_case)));
  if (auto err = model->GenerateX(cc.Ctx, std::string(mode), images, messages, sink, cc.MaxToken, sampler.get()))
    sink->OnError(err);
  return {};
}

}  // namespace caps
