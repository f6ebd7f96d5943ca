#pragma once
// The text-recognition step shared by image_extract and pdf_extract: one image
// through the multimodal model in recognition mode.
#include <cstdint>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/interfaces/core_llm.h"
#include "core/interfaces/sampler_settings.h"

namespace capabilities {

// The baseline with the recognition overrides: near-greedy, no XTC, no DRY.
core::SamplerSettings OCRSampler();

// Streams the recognised text of `image` into `sink` with OnToken only; the
// caller owns the run's frame (prefix, errors, OnDone). Returns the
// generation's failure. The sampler it builds is freed before returning.
base::Error ExtractImageText(const base::Context& ctx, core::CoreLLM* model, const std::string& image,
                             core::TokenSink* sink, int32_t max_tokens);

}  // namespace capabilities
