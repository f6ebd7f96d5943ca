#pragma once
// The generation sampler: penalties and DRY, then top-k and the rest of the
// chain, as llama.cpp's chain runs them, but usually over a shortlist of the
// vocabulary's highest logits instead of all of it (a 262k vocabulary costs
// most of a millisecond a token to copy and sort, several with penalties).
// The result is the whole-vocabulary one: when the penalties can only lower
// logits, the K best after them are among the shortlist whenever the K-th
// best penalised logit there is no lower than every logit left out, which
// is checked on each token; otherwise that token uses the whole vocabulary.
#include <cstdint>

#include "llama.h"

namespace engine {

// Takes ownership of both chains. `top_k` is the selection's top-k (0: off);
// `only_lowers` says whether every stage of `modifiers` can only lower logits,
// `modifiers_on` whether any of them changes anything. The shortlist is used
// when top-k is on and the modifiers only lower, and, without modifiers, for
// vocabularies of 64k tokens and more (below that llama.cpp's own top-k over
// the whole vocabulary costs no more).
llama_sampler* NewShortlistSampler(llama_sampler* modifiers, llama_sampler* selection, int32_t top_k,
                                   bool only_lowers, bool modifiers_on);

// Samples from `logits` (`n_vocab` of them) with `s` and accepts the token.
// Samplers of any kind; others go through the whole vocabulary.
llama_token SampleFromLogits(llama_sampler* s, const float* logits, int32_t n_vocab);
// The same for the last output of `ctx`.
llama_token SampleNext(llama_sampler* s, llama_context* ctx);

// How often a shortlist sampler decided on the shortlist or needed it all.
struct ShortlistCounts {
  uint64_t shortlist = 0, whole = 0;
};
ShortlistCounts CountsOf(const llama_sampler* s);

}  // namespace engine
