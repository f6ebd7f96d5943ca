#pragma once
// Sampler settings handed to CoreLLM::BuildGenStyle; the member initialisers are
// the baseline every capability starts from.
#include <cstdint>
#include <string>
#include <vector>

namespace core {

struct SamplerSettings {
  uint32_t seed = 4294967295u;  // draws a random seed
  int32_t n_prev = 64;
  int32_t n_probs = 0;
  int32_t min_keep = 0;
  int32_t top_k = 40;
  float top_p = 0.95f;
  float min_p = 0.05f;
  float xtc_probability = 0.0f;
  float xtc_threshold = 0.1f;
  float typ_p = 1.0f;
  float temp = 0.8f;
  float dynatemp_range = 0.0f;
  float dynatemp_exponent = 1.0f;
  int32_t penalty_last_n = 64;
  float penalty_repeat = 1.0f;
  float penalty_freq = 0.0f;
  float penalty_present = 0.0f;
  float dry_multiplier = 0.0f;
  float dry_base = 1.75f;
  int32_t dry_allowed_length = 2;
  int32_t dry_penalty_last_n = -1;
  int32_t mirostat = 0;
  float top_n_sigma = -1.0f;
  float mirostat_tau = 5.0f;
  float mirostat_eta = 0.1f;
  bool ignore_eos = false;
  bool no_perf = false;
  bool timing_per_token = false;
  std::vector<std::string> dry_sequence_breakers = {"\n", ":", "\"", "*"};
};

}  // namespace core
