#pragma once
// The capability registry in its fixed order: image_describe, image_extract,
// text_translate, text_explain, ask_anything, pdf_extract, pdf_question,
// kr_tool_bar, ask_zero, audio_extract.
#include <memory>
#include <string>
#include <vector>

#include "capabilities/capability.h"
#include "core/interfaces/core_llm.h"

namespace capabilities {

// `model` outlives the capabilities; `speech_lib_dir` and `whisper_path` go to
// audio_extract (the path may be empty).
std::vector<std::unique_ptr<Capability>> NewRegistry(core::CoreLLM* model, const std::string& speech_lib_dir,
                                                     const std::string& whisper_path);

}  // namespace capabilities
