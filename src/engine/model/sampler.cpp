/*
 * Builds the sampler chain for generation as two llama.cpp chains, one that modifies logits and
 * one that selects a token, and hands both to NewShortlistSampler. From the settings it also works
 * out whether the modifiers can only lower logits and whether they change anything, which decides
 * when a shortlist may stand in for the whole vocabulary.
 */
#include <vector>

#include "engine/model/engine.h"
#include "engine/model/shortlist_sampler.h"

namespace engine {

llama_sampler* Engine::BuildGenStyle(const core::SamplerSettings& s) {
  // penalties and DRY look at every token; top-k and what follows at its K
  llama_sampler* modifiers = llama_sampler_chain_init(llama_sampler_chain_default_params());
  llama_sampler* selection = llama_sampler_chain_init(llama_sampler_chain_default_params());
  if (!modifiers || !selection) {
    if (modifiers) llama_sampler_free(modifiers);
    if (selection) llama_sampler_free(selection);
    return nullptr;
  }
  llama_sampler* chain = modifiers;
  // Holds `chain` by reference, so reassigning it below redirects later stages; a null stage is
  // skipped.
  auto add = [&](llama_sampler* stage) {
    if (stage) llama_sampler_chain_add(chain, stage);
  };
  std::vector<const char*> breakers;
  for (auto& b : s.dry_sequence_breakers) breakers.push_back(b.c_str());
  // this llama.cpp takes no context length for DRY: -1 (whole context) is
  // resolved here with the training context, as the older interface did
  const int32_t n_ctx_train = llama_model_n_ctx_train(model_);
  const int32_t dry_last_n = s.dry_penalty_last_n == -1 ? n_ctx_train : s.dry_penalty_last_n;
  add(llama_sampler_init_penalties(llama_vocab_n_tokens(vocab_), s.penalty_last_n, s.penalty_repeat, s.penalty_freq,
                                   s.penalty_present));
  add(llama_sampler_init_dry(vocab_, s.dry_multiplier, s.dry_base, s.dry_allowed_length, dry_last_n, breakers.data(),
                             breakers.size()));
  add(llama_sampler_init_top_n_sigma(s.top_n_sigma));
  chain = selection;
  add(llama_sampler_init_top_k(s.top_k));
  add(llama_sampler_init_typical(s.typ_p, 0));
  add(llama_sampler_init_top_p(s.top_p, 0));
  add(llama_sampler_init_min_p(s.min_p, 0));
  add(llama_sampler_init_xtc(s.xtc_probability, s.xtc_threshold, 0, s.seed));
  add(llama_sampler_init_temp_ext(s.temp, 0.0f, 1.0f));
  // Must come last: it draws the token that the shortlist code reads from `selected`.
  add(llama_sampler_init_dist(s.seed));
  // A repeat penalty below 1 or a negative frequency or presence penalty raises logits: a repeat
  // of 0.9 turns 9 into 10.
  const bool penalties_lower = s.penalty_last_n == 0 || (s.penalty_repeat >= 1.0f && s.penalty_freq >= 0.0f &&
                                                         s.penalty_present >= 0.0f);
  // Top-n-sigma cuts by the mean and deviation of the candidates it sees, which a shortlist would
  // change.
  const bool only_lowers = penalties_lower && s.dry_multiplier >= 0.0f && !(s.top_n_sigma > 0.0f);
  const bool penalties_on = s.penalty_last_n != 0 && (s.penalty_repeat != 1.0f || s.penalty_freq != 0.0f ||
                                                      s.penalty_present != 0.0f);
  const bool modifiers_on = penalties_on || (s.dry_multiplier != 0.0f && s.dry_penalty_last_n != 0);
  return NewShortlistSampler(modifiers, selection, s.top_k, only_lowers, modifiers_on);
}

}  // namespace engine
