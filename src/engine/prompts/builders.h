#pragma once
// Chat-message builders, one per task. Each returns the messages in order; the
// texts passed in are placed unchanged (no escaping, no trimming). Stateless.
#include <string>
#include <vector>

#include "core/interfaces/payload.h"

namespace prompts {

using Messages = std::vector<core::ChatMessage>;

// System prompt, the last two history entries (oldest first, roles kept), then
// the question as a user message.
Messages NewLlamaAskPrompt(const std::string& question, const std::vector<core::ChatMessage>& history);
Messages NewZeroPrompt(const std::string& question, const std::vector<core::ChatMessage>& history);
Messages NewLlamaExplainPrompt(const std::string& text);
Messages NewOCRPrompt();
Messages NewImageDescribePrompt();

struct LLamaTranslatorPrompt {
  std::string Source;
  std::string Target;
  // General models: translator system prompt; "Chinese" asks for "Simplified Chinese".
  Messages BuildMessages() const;
  // Hunyuan translation models: one user message, instruction in Chinese when
  // the source is mostly Chinese (target named in Chinese), else in English.
  Messages HYMTMessages() const;
};

struct QPDFPrompt {
  std::string Content;
  std::string Question;
  Messages BuildMessages() const;
};

// The four tool-bar tasks share one system prompt, hence one cached prefix.
Messages NewToolBarPromptSummary(const std::string& text);
Messages NewToolBarPromptPolish(const std::string& text);
Messages NewToolBarPromptExplain(const std::string& text);
Messages NewToolBarPromptKeyPoints(const std::string& text);

}  // namespace prompts
