/*
 * Answers a question about a supplied text: both parameters are checked, the prompt is built, then
 * prefix and generated tokens go to the sink. Validation errors are both reported and returned; a
 * generation error is only reported, and Run returns success.
 */
#include "caps/pdf_question.h"

#include <memory>

#include "llama.h"
#include "prompts/builders.h"
#include "prompts/mode.h"

namespace caps {

// Starts from the SamplerSettings defaults, so whatever is not listed, such as the presence
// penalty, stays at its default.
duck::SamplerSettings PDFQuestionSampler() {
  duck::SamplerSettings s;
  s.top_k = 40;
  s.top_p = 0.92f;
  s.min_p = 0.05f;
  s.xtc_probability = 0.55f;
  s.xtc_threshold = 0.1f;
  s.typ_p = 0.88f;
  s.temp = 0.68f;
  s.penalty_repeat = 1.09f;
  s.penalty_freq = 0.02f;
  s.dry_multiplier = 0.95f;
  return s;
}

duck::D QuestionPDFCab::InputSchema() {
  return {{"pdf", {{"type", "string"}, {"description", "待解读的文本内容"}}},
          {"question", {{"type", "string"}, {"description", "待解读的文本内容"}}}};
}

base::Error QuestionPDFCab::Run(const CapContext& cc, duck::SINK* sink) {
  // Declared before the sampler, and so destroyed after it: OnDone is the last thing the sink
  // hears, when the sampler is already freed.
  struct Done {
    duck::SINK* s;
    ~Done() { s->OnDone(); }
  } done{sink};
  auto pdf = duck::ReadText(cc.Payload, "pdf");
  if (!pdf) {
    auto err = base::Error::New("missing 'pdf' parameter");
    sink->OnError(err);
    return err;
  }
  auto question = duck::ReadText(cc.Payload, "question");
  if (!question) {
    auto err = base::Error::New("missing 'question' parameter");
    sink->OnError(err);
    return err;
  }
  const auto messages = prompts::QPDFPrompt{*pdf, *question}.BuildMessages();
  sink->OnToken(sink->SPrefix());
  // unique_ptr skips its deleter for a null pointer, so llama_sampler_free is not called when
  // there is no sampler.
  std::unique_ptr<llama_sampler, decltype(&llama_sampler_free)> sampler(Model->BuildGenStyle(PDFQuestionSampler()),
                                                                       &llama_sampler_free);
  if (auto err = Model->GenerateX(cc.Ctx, std::string(prompts::kModeQuestionPDF), {}, messages, sink, cc.MaxToken,
                                  sampler.get()))
    sink->OnError(err);
  return {};
}

}  // namespace caps
