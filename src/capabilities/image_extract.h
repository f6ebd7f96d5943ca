#pragma once
// image_extract: the text in each image, recognised by the multimodal model.
// Per image: "**<display name>**\n", the recognised text, "\n\n"; a failing
// image is reported with OnError and the next one follows. No prefix.
#include "caps/capability.h"
#include "duck/core_llm.h"

namespace caps {

class ImageExtractCab : public Capability {
 public:
  explicit ImageExtractCab(duck::CoreLLM* model) : Model(model) {}
  duck::D InputSchema() override;
  std::string Name() override { return "image_extract"; }
  base::Error Run(const CapContext& cc, duck::SINK* sink) override;

  duck::CoreLLM* Model;
};

}  // namespace caps
