#pragma once
// The system prompts, one per task. Their wording steers the model; the cached
// modes rely on each being fixed text.
#include <string_view>

namespace prompts {

extern const std::string_view kAskSP;         // ask_anything
extern const std::string_view kZeroSP;        // ask_zero
extern const std::string_view kToolBarSP;     // the four tool-bar tasks share it
extern const std::string_view kOCRSP;         // text recognition
extern const std::string_view kAnalystSP;     // text_explain
extern const std::string_view kTranslatorSP;  // text_translate, general models
extern const std::string_view kDocumentSP;    // pdf_question
extern const std::string_view kImageSP;       // image_describe

}  // namespace prompts
