/*
 * Describes each image by handing RunImages a factory that builds the prompt and sampler once and
 * returns the step run per image.
 */
#include "capabilities/image_describe.h"

#include <memory>

#include "capabilities/frame.h"
#include "capabilities/image_items.h"
#include "capabilities/sampler_rows.h"
#include "capabilities/schema.h"
#include "llama.h"
#include "engine/prompts/builders.h"
#include "engine/prompts/mode.h"

namespace capabilities {

core::Payload ImageDescribeCab::InputSchema() { return SchemaFor(Name()); }

base::Error ImageDescribeCab::Run(const CapContext& cc, core::TokenSink* sink) {
  return RunImages(cc, sink, [&]() -> ImageItem {
    auto messages = prompts::NewImageDescribePrompt();
    // One sampler for every image of the run, freed with the item.
    std::shared_ptr<llama_sampler> sampler = OwnSampler(Model->BuildGenStyle(SamplerFor("image_describe")));
    // Messages and sampler are captured by value because they must outlive the factory call. The
    // sampler is a shared_ptr since std::function needs a copyable target.
    return [&, messages, sampler](const std::string& path) {
      return Model->GenerateX(cc.Ctx, std::string(prompts::kModeDefault), {path}, messages, sink, cc.MaxToken,
                              sampler.get());
    };
  });
}

}  // namespace capabilities
