/*
 * Maps a sampler case to full sampler settings. SamplerFor starts from a default-constructed
 * SamplerSettings and overlays the matching table row, field by field, skipping the entries marked
 * as unchanged. A case without a row comes back as the plain defaults.
 */
#include "capabilities/sampler_rows.h"

#include <cmath>

namespace capabilities {
namespace {

// NaN marks "unchanged" because 0 is a real setting: the "ocr" row sets xtc_p and dry to 0.0.
constexpr float K = NAN;  // keep the baseline value

struct Row {
  std::string_view name;
  int top_k;  // 0 keeps the baseline
  float top_p, min_p, xtc_p, xtc_t, typ_p, temp, repeat, freq, present, dry;
};

// clang-format off
constexpr Row kRows[] = {
  //  case                    top-k  top-p  min-p  xtc-p  xtc-t  typ-p  temp   repeat freq   pres   dry
  {"ask_anything",            45,    0.93f, 0.06f, 0.7f,  0.12f, K,     0.77f, 1.06f, 0.01f, 0.01f, 0.85f},
  {"text_explain",            30,    0.91f, 0.06f, 0.65f, K,     K,     0.6f,  1.08f, 0.02f, 0.02f, 0.9f},
  {"text_translate_hymt",     20,    0.6f,  K,     K,     K,     K,     0.7f,  1.05f, K,     K,     K},
  {"text_translate",          18,    0.88f, 0.05f, K,     K,     K,     0.3f,  K,     K,     K,     K},
  {"ft-polish",               0,     0.93f, 0.05f, 0.6f,  K,     0.93f, 0.78f, 1.06f, K,     K,     0.8f},
  {"ft-explain",              0,     0.89f, 0.05f, 0.58f, K,     0.9f,  0.7f,  1.05f, K,     K,     0.85f},
  {"ft-summarize",            0,     0.86f, 0.06f, 0.65f, K,     0.9f,  0.65f, 1.05f, K,     K,     0.9f},
  {"ft-key-points",           30,    0.79f, 0.08f, 0.75f, K,     0.8f,  0.39f, 1.08f, K,     K,     1.0f},
  {"image_describe",          43,    0.93f, 0.05f, 0.6f,  0.1f,  0.9f,  0.73f, 1.05f, 0.01f, K,     0.85f},
  {"ocr",                     20,    0.97f, 0.1f,  0.0f,  0.5f,  0.7f,  0.1f,  K,     K,     K,     0.0f},
  {"pdf_question",            40,    0.92f, 0.05f, 0.55f, 0.1f,  0.88f, 0.68f, 1.09f, 0.02f, K,     0.95f},
};
// clang-format on

void set(float& field, float v) {
  // NaN is unequal to everything, itself included, so the marker has to be tested with isnan
  // rather than ==.
  if (!std::isnan(v)) field = v;
}

}  // namespace

core::SamplerSettings SamplerFor(std::string_view sampler_case) {
  core::SamplerSettings s;
  for (const Row& r : kRows) {
    // The match is exact and case-sensitive. "text_translate" sets top_k 18, top_p 0.88, min_p
    // 0.05 and temp 0.3 and leaves the other fields alone; "text_translate_hymt" is a separate
    // row, not a prefix match.
    if (r.name != sampler_case) continue;
    // An int has no NaN, so 0 is the marker here and a row cannot ask for a top_k of 0.
    if (r.top_k) s.top_k = r.top_k;
    set(s.top_p, r.top_p);
    set(s.min_p, r.min_p);
    set(s.xtc_probability, r.xtc_p);
    set(s.xtc_threshold, r.xtc_t);
    set(s.typ_p, r.typ_p);
    set(s.temp, r.temp);
    set(s.penalty_repeat, r.repeat);
    set(s.penalty_freq, r.freq);
    set(s.penalty_present, r.present);
    set(s.dry_multiplier, r.dry);
    break;
  }
  return s;
}

}  // namespace capabilities
