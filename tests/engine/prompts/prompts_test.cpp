/*
 * Builds chat message lists for asking, translating, documents and the toolbar, and compares them
 * with the expected text, mostly byte for byte. The lists open with a fixed system text, except
 * the one from HYMTMessages, which is a single user message. Long system texts are only searched
 * for fragments, so wording around those fragments can change freely. A last test covers the
 * lookup of cached modes by name. The tests share no state and need no model.
 */
#include <gtest/gtest.h>

#include "engine/prompts/builders.h"
#include "engine/prompts/mode.h"
#include "engine/prompts/system_prompts.h"

namespace prompts {
namespace {

// Entries are numbered from 1, odd ones from the user and even ones from the assistant. History(5)
// therefore ends with h4 (assistant) and h5 (user).
std::vector<core::ChatMessage> History(int n) {
  std::vector<core::ChatMessage> h;
  for (int i = 1; i <= n; i++) h.push_back({i % 2 ? "user" : "assistant", "h" + std::to_string(i)});
  return h;
}

TEST(Prompts, AskKeepsLastTwoHistoryEntries) {
  auto m = NewLlamaAskPrompt("q?", History(5));
  // The system text, h4, h5 and the question make four messages; h1 to h3 are dropped.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].Role, "system");
  EXPECT_EQ(m[0].Content, kAskSP);
  EXPECT_EQ(m[1].Content, "h4");
  EXPECT_EQ(m[1].Role, "assistant");
  EXPECT_EQ(m[2].Content, "h5");
  EXPECT_EQ(m[3].Role, "user");
  EXPECT_EQ(m[3].Content, "q?");
  EXPECT_EQ(NewLlamaAskPrompt("q", {}).size(), 2u);
  auto z = NewZeroPrompt("q", History(1));
  ASSERT_EQ(z.size(), 3u);
  EXPECT_EQ(z[0].Content, kZeroSP);
  EXPECT_NE(z[0].Content.find("\u201cBe direct, no fawning.\u201d"), std::string::npos);
}

// The language of the source picks the language of the instruction: Chinese text gets a Chinese
// one, English text an English one. Target names are matched with case, so "English" becomes 英语
// while "english" is passed through as written.
TEST(Prompts, HunyuanMessages) {
  struct Case {
    std::string source, target, want;
  } cases[] = {
      {"你好世界", "English", "将以下文本翻译为英语，注意只需要输出翻译后的结果，不要额外解释：\n\n你好世界"},
      {"你好世界", "english", "将以下文本翻译为english，注意只需要输出翻译后的结果，不要额外解释：\n\n你好世界"},
      {"你好世界", "Cantonese", "将以下文本翻译为粤语（香港/广东口语风格），注意只需要输出翻译后的结果，不要额外解释：\n\n你好世界"},
      {"hello world", "Cantonese",
       "Translate the following segment into Cantonese (Hong Kong style), without additional explanation.\n\nhello world"},
      {"hello world", "Chinese",
       "Translate the following segment into Chinese, without additional explanation.\n\nhello world"},
  };
  for (auto& c : cases) {
    auto m = LLamaTranslatorPrompt{c.source, c.target}.HYMTMessages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].Role, "user");
    EXPECT_EQ(m[0].Content, c.want);
  }
}

TEST(Prompts, TranslatorBuildMessages) {
  auto m = LLamaTranslatorPrompt{"你好", "Chinese"}.BuildMessages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Content, kTranslatorSP);
  // Here "Chinese" is written out as Simplified Chinese, whereas HYMTMessages above keeps the
  // plain word.
  EXPECT_EQ(m[1].Content,
            "Your Task:\nInput: Translate the following segment into Simplified Chinese, without additional "
            "explanation.\n\n你好\nOutput:");
  auto j = LLamaTranslatorPrompt{"x", "Japanese"}.BuildMessages();
  EXPECT_NE(j[1].Content.find("into Japanese,"), std::string::npos);
}

TEST(Prompts, LiteralBackslashNBeforeOutput) {
  auto q = QPDFPrompt{"DOC", "Why?"}.BuildMessages();
  EXPECT_EQ(q[0].Content, kDocumentSP);
  // The doubled backslash puts a backslash and the letter n into the prompt, not a line break. The
  // breaks earlier in the same text are real ones.
  EXPECT_EQ(q[1].Content, "PDF Content:\nDOC\n\nQuestion: Why? \\n\\nOutput:");
  // The %s must come through untouched: the input is inserted as text and never read as a format
  // string.
  auto s = NewToolBarPromptSummary("T%sT");
  EXPECT_TRUE(s[1].Content.ends_with("Input:\nT%sT\\n\\nOutput:"));
  EXPECT_EQ(s[1].Content.find("\nOutput"), std::string::npos);
}

TEST(Prompts, ToolBarSharesOneSystemPrompt) {
  for (auto* b : {NewToolBarPromptSummary, NewToolBarPromptPolish, NewToolBarPromptExplain, NewToolBarPromptKeyPoints}) {
    auto m = b("text");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].Content, kToolBarSP);
    // Either ending is accepted, because not each of the four builders has to close with an
    // "Output:" cue.
    EXPECT_TRUE(m[1].Content.ends_with("text") || m[1].Content.ends_with("Output:"));
  }
  // The leading line break belongs to the prompt, so trimming the constant would change what is
  // sent.
  EXPECT_EQ(kToolBarSP.front(), '\n');
}

TEST(Prompts, DescribedPromptsCarryTheirRules) {
  for (auto s : {"You are an expert Chinese text analyst. \n", "\"以下是解读\"", "\"总结如下\"", "<think>"})
    EXPECT_NE(kAnalystSP.find(s), std::string::npos) << s;
  for (auto s : {"Act as a professional, accurate, and concise translator.",
                 "Instruction: Output ONLY the pure translated text and nothing else.\n\n\nExample 1:",
                 "into French, without additional explanation.\n\n\n我爱你。\n\nOutput: Je t'aime.",
                 "Example 2:", "我们这周日去钓鱼。\n\nOutput: We'll go fishing this Sunday."})
    EXPECT_NE(kTranslatorSP.find(s), std::string::npos) << s;
  for (auto s : {"Act as a professional and experienced PDF document assistant.\n\nCore rules you must strictly follow:",
                 "\"根据提供的文档无法找到答案。\""})
    EXPECT_NE(kDocumentSP.find(s), std::string::npos) << s;
  for (auto s : {"输出要求：", "【图片1】", "【图片2】", "<think>"}) EXPECT_NE(kImageSP.find(s), std::string::npos) << s;
}

TEST(Prompts, CachedModesByExactText) {
  for (auto m : {"text-ask-anything", "text-explain", "text-translate", "question-PDF", "kr-floating-toolbar"})
    EXPECT_TRUE(IsCachedMode(m)) << m;
  // Near misses count as not cached: a different case ("question-pdf"), a trailing space and the
  // empty string.
  for (auto m : {"default", "image-ocr", "question-pdf", "text-explain ", ""}) EXPECT_FALSE(IsCachedMode(m)) << m;
}

}  // namespace
}  // namespace prompts
