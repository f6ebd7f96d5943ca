#include "caps/pdf_question.h"

#include "caps/frame.h"
#include "caps/schema.h"
#include "caps/text_run.h"
#include "prompts/builders.h"
#include "prompts/mode.h"

namespace caps {

duck::D QuestionPDFCab::InputSchema() { return SchemaFor(Name()); }

base::Error QuestionPDFCab::Run(const CapContext& cc, duck::SINK* sink) {
  DoneGuard done(sink);
  auto pdf = duck::ReadText(cc.Payload, "pdf");
  if (!pdf) return Invalid(sink, "missing 'pdf' parameter");
  auto question = duck::ReadText(cc.Payload, "question");
  if (!question) return Invalid(sink, "missing 'question' parameter");
  const auto messages = prompts::QPDFPrompt{*pdf, *question}.BuildMessages();
  return GenerateText(cc, sink, Model, prompts::kModeQuestionPDF, {}, messages, "pdf_question");
}

}  // namespace caps
