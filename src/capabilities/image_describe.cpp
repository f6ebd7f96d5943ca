#include "caps/image_describe.h"

#include <memory>

#include "caps/frame.h"
#include "caps/image_items.h"
#include "caps/sampler_rows.h"
#include "caps/schema.h"
#include "llama.h"
#include "prompts/builders.h"
#include "prompts/mode.h"

namespace caps {

duck::D ImageDescribeCab::InputSchema() { return SchemaFor(Name()); }

base::Error ImageDescribeCab::Run(const CapContext& cc, duck::SINK* sink) {
  return RunImages(cc, sink, [&]() -> ImageItem {
    auto messages = prompts::NewImageDescribePrompt();
    // One sampler for every image of the run, freed with the item.
    std::shared_ptr<llama_sampler> sampler = OwnSampler(Model->BuildGenStyle(SamplerFor("image_describe")));
    return [&, messages, sampler](const std::string& path) {
      return Model->GenerateX(cc.Ctx, std::string(prompts::kModeDefault), {path}, messages, sink, cc.MaxToken,
                              sampler.get());
    };
  });
}

}  // namespace caps
