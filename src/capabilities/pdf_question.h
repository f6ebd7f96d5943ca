#pragma once
// pdf_question: answers a question about a document's text (already
// extracted by the caller), announced with the sink's prefix.
#include "caps/capability.h"
#include "duck/core_llm.h"

namespace caps {

class QuestionPDFCab : public Capability {
 public:
  explicit QuestionPDFCab(duck::CoreLLM* model) : Model(model) {}
  duck::D InputSchema() override;
  std::string Name() override { return "pdf_question"; }
  base::Error Run(const CapContext& cc, duck::SINK* sink) override;

  duck::CoreLLM* Model;
};

}  // namespace caps
