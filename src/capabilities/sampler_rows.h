#pragma once
// Each capability's departures from the sampler baseline, as one table.
#include <string_view>

#include "core/interfaces/sampler_settings.h"

namespace capabilities {

// Sampler cases: "ask_anything" (also ask_zero), "text_explain",
// "text_translate_hymt", "text_translate", "ft-polish", "ft-explain",
// "ft-summarize", "ft-key-points", "image_describe", "ocr", "pdf_question".
// Any other case is the baseline.
core::SamplerSettings SamplerFor(std::string_view sampler_case);

}  // namespace capabilities
