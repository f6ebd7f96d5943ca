/*
 * Builds the list of capabilities, which all share the one model pointer passed in; the returned
 * vector owns the capability objects but not the model.
 */
#include "capabilities/registry.h"

#include "capabilities/audio_extract.h"
#include "capabilities/chat_completion.h"
#include "capabilities/image_describe.h"
#include "capabilities/image_extract.h"
#include "capabilities/pdf_extract.h"
#include "capabilities/pdf_question.h"
#include "capabilities/text_caps.h"

namespace capabilities {

// The order of the push_back calls is the order callers see, so a new capability shifts the ones
// after it unless it goes last.
std::vector<std::unique_ptr<Capability>> NewRegistry(core::CoreLLM* model, const std::string& speech_lib_dir,
                                                     const std::string& whisper_path) {
  std::vector<std::unique_ptr<Capability>> r;
  // one line per capability, in registry order
  r.push_back(std::make_unique<ImageDescribeCab>(model));
  r.push_back(std::make_unique<ImageExtractCab>(model));
  r.push_back(std::make_unique<TextTranslateCab>(model));
  r.push_back(std::make_unique<TextExplainCab>(model));
  r.push_back(std::make_unique<AskAnythingCab>(model));
  r.push_back(std::make_unique<PDFExtractCab>(model));
  r.push_back(std::make_unique<QuestionPDFCab>(model));
  r.push_back(std::make_unique<ToolBarCab>(model));
  r.push_back(std::make_unique<AskZeroCab>(model));
  // The only entry that needs more than the model: both paths are handed to its constructor.
  r.push_back(std::make_unique<MP3ExtractCab>(model, speech_lib_dir, whisper_path));
  r.push_back(std::make_unique<ChatCompletionCab>(model));
  return r;
}

}  // namespace capabilities
