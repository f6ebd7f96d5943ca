/*
 * Builds the chat messages for each task by pairing a fixed system prompt with a user message made
 * from the caller's text. The ask prompts share WithHistory, which puts recent history between the
 * two, while the translator picks its wording by target language and, for one kind of model, by
 * source language. Task instructions that vary go into the user message, so the system message
 * stays the same from call to call.
 */
#include "engine/prompts/builders.h"

#include <map>

#include "engine/prompts/system_prompts.h"
#include "util/common/text.h"

namespace prompts {
namespace {

core::ChatMessage System(std::string_view text) { return {"system", std::string(text)}; }
core::ChatMessage User(std::string text) { return {"user", std::move(text)}; }

Messages WithHistory(std::string_view sp, const std::string& question, const std::vector<core::ChatMessage>& history) {
  Messages m{System(sp)};
  // The size test also keeps the unsigned subtraction from wrapping on a history of 0 or 1
  // entries. Five entries give `from` = 3, so entries 3 and 4 are kept and the result has four
  // messages.
  size_t from = history.size() > 2 ? history.size() - 2 : 0;
  for (size_t i = from; i < history.size(); i++) m.push_back(history[i]);
  m.push_back(User(question));
  return m;
}

// A name missing from the table passes through unchanged, so an unlisted target still yields a
// usable instruction, with its name as the caller wrote it.
std::string Replaced(const std::string& name, const std::map<std::string, std::string>& table) {
  auto it = table.find(name);
  return it == table.end() ? name : it->second;
}

}  // namespace

Messages NewLlamaAskPrompt(const std::string& question, const std::vector<core::ChatMessage>& history) {
  return WithHistory(kAskSP, question, history);
}

Messages NewZeroPrompt(const std::string& question, const std::vector<core::ChatMessage>& history) {
  return WithHistory(kZeroSP, question, history);
}

Messages NewLlamaExplainPrompt(const std::string& text) {
  return {System(kAnalystSP), User("Interpret the following text in depth:\n\n" + text)};
}

// Only the text is built here; the message does not carry the picture.
Messages NewOCRPrompt() { return {System(kOCRSP), User("Extract text from the picture.")}; }

Messages NewImageDescribePrompt() {
  return {System(kImageSP),
          User("请详细解读并描述这些图片的内容，包括所有可见文字、界面元素、场景细节等。用自然流畅的中文回复。")};
}

Messages LLamaTranslatorPrompt::BuildMessages() const {
  // The match is exact: "Chinese" is expanded, but "chinese" goes into the prompt as it is.
  std::string target = Target == "Chinese" ? "Simplified Chinese" : Target;
  // The Input and Output labels and the sentence follow the examples in kTranslatorSP, so change
  // the two together.
  return {System(kTranslatorSP), User("Your Task:\nInput: Translate the following segment into " + target +
                                      ", without additional explanation.\n\n" + Source + "\nOutput:")};
}

Messages LLamaTranslatorPrompt::HYMTMessages() const {
  // The source text picks the instruction's language, whatever the target is. No system message is
  // sent on either path.
  if (util::IsMostlyChinese(Source)) {
    // Built once on the first call and only read afterwards, so concurrent calls can share it.
    static const std::map<std::string, std::string> zh = {
        {"Arabic", "阿拉伯语"}, {"French", "法语"},    {"German", "德语"},  {"Russian", "俄语"},
        {"Spanish", "西班牙语"}, {"Chinese", "中文"}, {"English", "英语"}, {"Cantonese", "粤语（香港/广东口语风格）"},
    };
    return {User("将以下文本翻译为" + Replaced(Target, zh) + "，注意只需要输出翻译后的结果，不要额外解释：\n\n" +
                 Source)};
  }
  static const std::map<std::string, std::string> en = {{"Cantonese", "Cantonese (Hong Kong style)"}};
  return {User("Translate the following segment into " + Replaced(Target, en) + ", without additional explanation.\n\n" +
               Source)};
}

Messages QPDFPrompt::BuildMessages() const {
  return {System(kDocumentSP), User("PDF Content:\n" + Content + "\n\nQuestion: " + Question + " \\n\\nOutput:")};
}

Messages NewToolBarPromptSummary(const std::string& text) {
  // The task tag and requirements belong in the user message; moving them into the system message
  // would end the prefix shared by the tool-bar tasks.
  return {System(kToolBarSP),
          User("[task: summarize]\nSummarize the following Input text.\n\nRequirements:\n- Keep it under 150 Chinese "
               "characters\n- Preserve key information\n- Highlighting the three to five main conclusions.\n\nInput:\n" +
               text + "\\n\\nOutput:")};
}

Messages NewToolBarPromptPolish(const std::string& text) {
  // The caller's text comes last, after all the requirements, with no closing label.
  return {System(kToolBarSP),
          User("[task: polish]\nPolish the following text to improve grammar, fluency, and expression.\n\n"
               "Requirements:\n- Make it more natural and professional\n- Output only the result\n\nText:\n" +
               text)};
}

Messages NewToolBarPromptExplain(const std::string& text) {
  return {System(kToolBarSP),
          User("[task: explain]\nExplain the following text clearly and deeply.\n\nRequirements:\n- Focus on meaning, "
               "logic, and implications\n- Be concise but informative\n- Output directly\n\nText:\n" +
               text)};
}

Messages NewToolBarPromptKeyPoints(const std::string& text) {
  // The length and format limits are only requests to the model; nothing here checks the reply
  // against them.
  return {System(kToolBarSP),
          User("[task: key points]\n\nExtract the core key points from the following text.\n\nRequirements:\n- List "
               "the most important and valuable information\n- Keep each point concise, under 25 Chinese characters\n"
               "- Use bullet points (•) to format\n- Be objective and accurate, no personal opinions\n- Output ONLY "
               "the bullet points, no preamble, no explanation, no closing remarks\n\nText:\n" +
               text)};
}

}  // namespace prompts
