/*
 * Checks the two text parameters in order, "pdf" before "question", builds the prompt from both
 * and leaves prefix, sampling and generation to GenerateText. A missing parameter ends the run
 * before the model is touched; a generation error reaches the sink only.
 */
#include "capabilities/pdf_question.h"

#include "capabilities/frame.h"
#include "capabilities/schema.h"
#include "capabilities/text_run.h"
#include "engine/prompts/builders.h"
#include "engine/prompts/mode.h"

namespace capabilities {

core::Payload QuestionPDFCab::InputSchema() { return SchemaFor(Name()); }

base::Error QuestionPDFCab::Run(const CapContext& cc, core::TokenSink* sink) {
  DoneGuard done(sink);
  auto pdf = core::ReadText(cc.Payload, "pdf");
  if (!pdf) return Invalid(sink, "missing 'pdf' parameter");
  auto question = core::ReadText(cc.Payload, "question");
  if (!question) return Invalid(sink, "missing 'question' parameter");
  const auto messages = prompts::QPDFPrompt{*pdf, *question}.BuildMessages();
  return GenerateText(cc, sink, Model, prompts::kModeQuestionPDF, {}, messages, "pdf_question");
}

}  // namespace capabilities
