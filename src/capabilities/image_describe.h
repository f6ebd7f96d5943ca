#pragma once
// image_describe: a description of each image, with the same headings and
// separators as image_extract. One sampler serves every image of a run.
#include "capabilities/capability.h"
#include "core/interfaces/core_llm.h"

namespace capabilities {

class ImageDescribeCab : public Capability {
 public:
  explicit ImageDescribeCab(core::CoreLLM* model) : Model(model) {}
  core::Payload InputSchema() override;
  std::string Name() override { return "image_describe"; }
  base::Error Run(const CapContext& cc, core::TokenSink* sink) override;

  core::CoreLLM* Model;
};

}  // namespace capabilities
