/*
 * Validates the payloads of the text capabilities and picks prompt, mode and sampler case for
 * each. The Run methods follow one path: read the parameters, return through Invalid at the first
 * bad one, build the messages, then let GenerateText stream the answer. The DoneGuard is declared
 * first in each, so it is destroyed after everything else the run created.
 */
#include "capabilities/text_caps.h"

#include "capabilities/frame.h"
#include "capabilities/text_run.h"
#include "engine/prompts/builders.h"
#include "engine/prompts/mode.h"
#include "core/interfaces/model_files.h"

namespace capabilities {
namespace {

// The object test comes first so that a payload of another kind counts as lacking the key; callers
// rely on this before they index the payload.
bool has(const core::Payload& payload, const char* key) { return payload.is_object() && payload.contains(key); }

// question, then history present and a list of chat messages.
base::Error readQuestion(const CapContext& cc, core::TokenSink* sink, std::string* question,
                         std::vector<core::ChatMessage>* history) {
  // Both outputs are assigned only after all checks pass, so on error the caller's variables are
  // unchanged.
  auto q = core::ReadText(cc.Payload, "question");
  if (!q) return Invalid(sink, "missing 'question' parameter");
  if (!has(cc.Payload, "history")) return Invalid(sink, "missing history");
  auto h = core::ReadHistory(cc.Payload["history"]);
  if (!h) return Invalid(sink, "history must be an array");
  *question = std::move(*q);
  *history = std::move(*h);
  return {};
}

}  // namespace

base::Error AskAnythingCab::Run(const CapContext& cc, core::TokenSink* sink) {
  DoneGuard done(sink);
  std::string question;
  std::vector<core::ChatMessage> history;
  if (auto err = readQuestion(cc, sink, &question, &history)) return err;
  auto messages = prompts::NewLlamaAskPrompt(question, history);
  // The key must be present even for a question without pictures; an empty list is the way to say
  // there are none.
  if (!has(cc.Payload, "images")) return Invalid(sink, "missing images");
  auto images = core::ReadTextList(cc.Payload["images"]);
  if (!images) return Invalid(sink, "images must be an array");
  // Only a question without pictures uses the ask-anything mode; one or more images switch to the
  // default mode, with the same messages and sampler case.
  auto mode = images->empty() ? prompts::kModeAskAnything : prompts::kModeDefault;
  return GenerateText(cc, sink, Model, mode, *images, messages, "ask_anything");
}

// Differs from AskAnythingCab in its prompt and mode and in never reading images, but borrows the
// "ask_anything" sampler row, having none of its own.
base::Error AskZeroCab::Run(const CapContext& cc, core::TokenSink* sink) {
  DoneGuard done(sink);
  std::string question;
  std::vector<core::ChatMessage> history;
  if (auto err = readQuestion(cc, sink, &question, &history)) return err;
  return GenerateText(cc, sink, Model, prompts::kModeDefault, {}, prompts::NewZeroPrompt(question, history),
                      "ask_anything");
}

base::Error TextExplainCab::Run(const CapContext& cc, core::TokenSink* sink) {
  DoneGuard done(sink);
  auto text = core::ReadText(cc.Payload, "text");
  if (!text) return Invalid(sink, "missing 'text' parameter");
  return GenerateText(cc, sink, Model, prompts::kModeExplain, {}, prompts::NewLlamaExplainPrompt(*text),
                      "text_explain");
}

base::Error TextTranslateCab::Run(const CapContext& cc, core::TokenSink* sink) {
  DoneGuard done(sink);
  auto source = core::ReadText(cc.Payload, "source");
  if (!source) return Invalid(sink, "missing 'source' parameter");
  auto target = core::ReadText(cc.Payload, "target");
  if (!target) return Invalid(sink, "missing 'target' parameter");
  prompts::LLamaTranslatorPrompt p{*source, *target};
  // The model's description decides both the message layout and the sampler row, so the two must
  // change together. The check runs on each call.
  if (core::IsHYMTModel(Model->DESC()))
    return GenerateText(cc, sink, Model, prompts::kModeDefault, {}, p.HYMTMessages(), "text_translate_hymt");
  return GenerateText(cc, sink, Model, prompts::kModeTranslate, {}, p.BuildMessages(), "text_translate");
}

base::Error ToolBarCab::Run(const CapContext& cc, core::TokenSink* sink) {
  DoneGuard done(sink);
  auto text = core::ReadText(cc.Payload, "text");
  auto way = core::ReadText(cc.Payload, "way");
  if (!text || !way) return Invalid(sink, "missing 'text' parameter");
  struct Way {
    const char* code;
    prompts::Messages (*build)(const std::string&);
  };
  static constexpr Way kWays[] = {
      {"ft-polish", prompts::NewToolBarPromptPolish},
      {"ft-explain", prompts::NewToolBarPromptExplain},
      {"ft-summarize", prompts::NewToolBarPromptSummary},
      {"ft-key-points", prompts::NewToolBarPromptKeyPoints},
  };
  // an unknown way (the empty one too) summarises with baseline sampling
  auto build = prompts::NewToolBarPromptSummary;
  // "baseline" has no row in the sampler table, so SamplerFor returns the defaults for it.
  // "ft-summarize" builds the same prompt but with its own sampling.
  std::string sampler_case = "baseline";
  // The code doubles as the sampler case, so a new entry also needs a row of that name in the
  // sampler table, or it runs on default sampling.
  for (const Way& w : kWays)
    if (*way == w.code) {
      build = w.build;
      sampler_case = w.code;
    }
  return GenerateText(cc, sink, Model, prompts::kModeToolBar, {}, build(*text), sampler_case);
}

}  // namespace capabilities
