#pragma once
// image_extract: the text in each image, recognised by the multimodal model.
// Per image: "**<display name>**\n", the recognised text, "\n\n"; a failing
// image is reported with OnError and the next one follows. No prefix.
#include "capabilities/capability.h"
#include "core/interfaces/core_llm.h"

namespace capabilities {

class ImageExtractCab : public Capability {
 public:
  explicit ImageExtractCab(core::CoreLLM* model) : Model(model) {}
  core::Payload InputSchema() override;
  std::string Name() override { return "image_extract"; }
  base::Error Run(const CapContext& cc, core::TokenSink* sink) override;

  core::CoreLLM* Model;
};

}  // namespace capabilities
