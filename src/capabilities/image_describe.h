#pragma once
// image_describe: a description of each image, with the same headings and
// separators as image_extract. One sampler serves every image of a run.
#include "caps/capability.h"
#include "duck/core_llm.h"

namespace caps {

class ImageDescribeCab : public Capability {
 public:
  explicit ImageDescribeCab(duck::CoreLLM* model) : Model(model) {}
  duck::D InputSchema() override;
  std::string Name() override { return "image_describe"; }
  base::Error Run(const CapContext& cc, duck::SINK* sink) override;

  duck::CoreLLM* Model;
};

}  // namespace caps
