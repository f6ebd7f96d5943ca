/*
 * Describes pictures one after another by giving RunImages a factory, which prepares prompt and
 * sampler once and returns the function that handles a single path.
 */
#include "caps/image_describe.h"

#include <memory>

#include "caps/image_items.h"
#include "llama.h"
#include "prompts/builders.h"
#include "prompts/mode.h"

namespace caps {

// Fields not assigned here, such as the presence penalty, keep their SamplerSettings defaults.
duck::SamplerSettings ImageDescribeSampler() {
  duck::SamplerSettings s;
  s.top_k = 43;
  s.top_p = 0.93f;
  s.min_p = 0.05f;
  s.xtc_probability = 0.6f;
  s.xtc_threshold = 0.1f;
  s.typ_p = 0.9f;
  s.temp = 0.73f;
  s.penalty_repeat = 1.05f;
  s.penalty_freq = 0.01f;
  s.dry_multiplier = 0.85f;
  return s;
}

duck::D ImageDescribeCab::InputSchema() { return ImagesSchema(); }

base::Error ImageDescribeCab::Run(const CapContext& cc, duck::SINK* sink) {
  return RunImages(cc, sink, [&]() -> ImageItem {
    auto messages = prompts::NewImageDescribePrompt();
    // One sampler for every image of the run, freed with the item.
    std::shared_ptr<llama_sampler> sampler(Model->BuildGenStyle(ImageDescribeSampler()), [](llama_sampler* s) {
      if (s) llama_sampler_free(s);
    });
    // messages and sampler are captured by copy because they are locals of the factory, which has
    // returned by the time this function is called.
    return [&, messages, sampler](const std::string& path) {
      return Model->GenerateX(cc.Ctx, std::string(prompts::kModeDefault), {path}, messages, sink, cc.MaxToken,
                              sampler.get());
    };
  });
}

}  // namespace caps
