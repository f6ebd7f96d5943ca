#pragma once
// Prompt modes: a short text naming the kind of task. The five cached modes
// start with a system message that is fixed per mode, so the engine may keep
// it evaluated between calls; every other text is treated like "default".
#include <string_view>

namespace prompts {

inline constexpr std::string_view kModeAskAnything = "text-ask-anything";
inline constexpr std::string_view kModeExplain = "text-explain";
inline constexpr std::string_view kModeTranslate = "text-translate";
inline constexpr std::string_view kModeQuestionPDF = "question-PDF";
inline constexpr std::string_view kModeToolBar = "kr-floating-toolbar";
inline constexpr std::string_view kModeOCR = "image-ocr";
inline constexpr std::string_view kModeDefault = "default";

inline constexpr std::string_view kCachedModes[] = {kModeAskAnything, kModeExplain, kModeTranslate, kModeQuestionPDF,
                                                    kModeToolBar};

// Exact comparison of the whole text.
inline bool IsCachedMode(std::string_view mode) {
  for (auto m : kCachedModes)
    if (m == mode) return true;
  return false;
}

}  // namespace prompts
