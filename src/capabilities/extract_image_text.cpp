/*
 * Recognises the text of one image by a single generation with a fixed prompt and its own sampler
 * settings, streaming straight into the caller's sink.
 */
#include "capabilities/extract_image_text.h"

#include <memory>

#include "llama.h"
#include "engine/prompts/builders.h"
#include "engine/prompts/mode.h"

namespace capabilities {

core::SamplerSettings OCRSampler() {
  core::SamplerSettings s;
  s.top_k = 20;
  s.top_p = 0.97f;
  // Drops candidates below a tenth of the best one's probability: with a best of 0.6, anything
  // under 0.06.
  s.min_p = 0.1f;
  s.xtc_probability = 0.0f;
  s.xtc_threshold = 0.5f;
  s.typ_p = 0.7f;
  s.temp = 0.1f;
  s.dry_multiplier = 0.0f;
  return s;
}

base::Error ExtractImageText(const base::Context& ctx, core::CoreLLM* model, const std::string& image,
                             core::TokenSink* sink, int32_t max_tokens) {
  const auto messages = prompts::NewOCRPrompt();
  std::unique_ptr<llama_sampler, decltype(&llama_sampler_free)> sampler(model->BuildGenStyle(OCRSampler()),
                                                                       &llama_sampler_free);
  return model->GenerateX(ctx, std::string(prompts::kModeOCR), {image}, messages, sink, max_tokens, sampler.get());
}

}  // namespace capabilities
