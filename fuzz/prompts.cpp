// Arbitrary texts into every prompt builder, then through llama.cpp's chat
// templates (named ones and the text itself as a template), as a generation
// would format them.
#include <cstdlib>

#include "engine/model/engine.h"
#include "engine/prompts/builders.h"

namespace {

const char* const kTemplates[] = {"chatml", "llama2", "llama3", "mistral-v7", "phi3", "zephyr", "gemma",
                                  "deepseek3", "hunyuan-moe", "command-r", "vicuna", "granite"};

// Splits at NUL bytes: the texts the request would carry.
std::vector<std::string> Split(std::string_view in, size_t want) {
  std::vector<std::string> out;
  while (out.size() + 1 < want) {
    auto z = in.find('\0');
    if (z == std::string_view::npos) break;
    out.emplace_back(in.substr(0, z));
    in.remove_prefix(z + 1);
  }
  out.emplace_back(in);
  out.resize(want);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto t = Split(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), 5);
  std::vector<core::ChatMessage> history = {{"user", t[1]}, {"assistant", t[2]}, {t[3], t[4]}};
  std::vector<prompts::Messages> all = {
      prompts::NewLlamaAskPrompt(t[0], history),
      prompts::NewZeroPrompt(t[0], history),
      prompts::NewLlamaExplainPrompt(t[0]),
      prompts::LLamaTranslatorPrompt{t[1], t[2]}.BuildMessages(),
      prompts::LLamaTranslatorPrompt{t[0], t[1]}.HYMTMessages(),
      prompts::QPDFPrompt{t[0], t[1]}.BuildMessages(),
      prompts::NewToolBarPromptSummary(t[0]),
      prompts::NewToolBarPromptPolish(t[0]),
      prompts::NewToolBarPromptExplain(t[0]),
      prompts::NewToolBarPromptKeyPoints(t[0]),
  };
  const std::string tmpl = kTemplates[data[0] % (sizeof kTemplates / sizeof *kTemplates)];
  for (auto& msgs : all) {
    if (msgs.empty()) std::abort();
    std::string out;
    if (engine::chatTemplate(true, tmpl, msgs, &out) && tmpl == "chatml") std::abort();
    (void)engine::chatTemplate(data[0] & 1, t[4], msgs, &out);
  }
  return 0;
}
