#pragma once
// The text-recognition step shared by image_extract and pdf_extract: one image
// through the multimodal model in recognition mode.
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "duck/core_llm.h"
#include "duck/sampler_settings.h"

namespace tmc {

// The baseline with the recognition overrides: near-greedy, no XTC, no DRY.
duck::SamplerSettings OCRSampler();

// Streams the recognised text of `image` into `sink` with OnToken only; the
// caller owns the run's frame (prefix, errors, OnDone). Returns the
// generation's failure. The sampler it builds is freed before returning.
base::Error ExtractImageText(const base::Context& ctx, duck::CoreLLM* model, const std::string& image,
                             duck::TokenSink* sink, int32_t max_tokens);

}  // namespace tmc
