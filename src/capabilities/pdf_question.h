#pragma once
// pdf_question: answers a question about a document's text (already
// extracted by the caller), announced with the sink's prefix.
#include "capabilities/capability.h"
#include "core/interfaces/core_llm.h"

namespace capabilities {

class QuestionPDFCab : public Capability {
 public:
  explicit QuestionPDFCab(core::CoreLLM* model) : Model(model) {}
  core::Payload InputSchema() override;
  std::string Name() override { return "pdf_question"; }
  base::Error Run(const CapContext& cc, core::TokenSink* sink) override;

  core::CoreLLM* Model;
};

}  // namespace capabilities
