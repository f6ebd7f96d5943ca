/*
 * Samples a token from a shortlist of the highest logits and falls back to the whole vocabulary
 * when the shortlist cannot prove the same result. The sampler is a llama.cpp sampler whose
 * context holds two chains, modifiers and then selection. SampleNext fetches the logits and
 * SampleFromLogits tries FromShortlist first, which gathers candidates with Highest. Candidate
 * buffers and counters live in the sampler and are rewritten for each token, so one sampler must
 * not be used by two threads at once.
 */
#include "engine/model/shortlist_sampler.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace engine {
namespace {

// Room for the tokens the penalties may push out of the top K.
constexpr int32_t kMargin = 128;
// Below this, without penalties, the whole vocabulary is as quick.
constexpr int32_t kLargeVocabulary = 65536;

struct Shortlist {
  llama_sampler* modifiers;
  llama_sampler* selection;
  int32_t top_k;
  bool enabled;
  bool modifiers_on;
  // Scratch for the shortlist and for the whole vocabulary alike, kept between tokens to avoid
  // allocating again.
  std::vector<llama_token_data> cand;
  std::vector<float> kth;
  ShortlistCounts counts;
};

Shortlist* Of(const llama_sampler* s) { return static_cast<Shortlist*>(s->ctx); }

void Apply(llama_sampler* s, llama_token_data_array* cur) {
  llama_sampler_apply(Of(s)->modifiers, cur);
  llama_sampler_apply(Of(s)->selection, cur);
}

void Accept(llama_sampler* s, llama_token t) {
  llama_sampler_accept(Of(s)->modifiers, t);
  llama_sampler_accept(Of(s)->selection, t);
}

void Reset(llama_sampler* s) {
  llama_sampler_reset(Of(s)->modifiers);
  llama_sampler_reset(Of(s)->selection);
}

llama_sampler* Clone(const llama_sampler* s) {
  const Shortlist* c = Of(s);
  // The copy starts with empty buffers and zero counts. Passing `enabled` as `only_lowers` gives
  // the same value back, since it already includes the top-k test.
  return NewShortlistSampler(llama_sampler_clone(c->modifiers), llama_sampler_clone(c->selection), c->top_k,
                             c->enabled, c->modifiers_on);
}

void Free(llama_sampler* s) {
  llama_sampler_free(Of(s)->modifiers);
  llama_sampler_free(Of(s)->selection);
  delete Of(s);
}

const char* Name(const llama_sampler*) { return "shortlist"; }

// no backend part: the chains it holds run on the CPU
llama_sampler_i kInterface = [] {
  llama_sampler_i i{};
  i.name = Name, i.accept = Accept, i.apply = Apply, i.reset = Reset, i.clone = Clone, i.free = Free;
  return i;
}();

// The interface address identifies the type; this must hold before Of casts the context.
bool IsShortlist(const llama_sampler* s) { return s && s->iface == &kInterface; }

// The `m` highest logits into `out` (unordered); returns the highest logit
// left out. Blocks of logits below the lowest kept one are passed over on
// four comparisons per 16, which is most of the vocabulary.
float Highest(const float* logits, int32_t n, int32_t m, std::vector<llama_token_data>* out) {
  // Greater-than ordering makes the standard heap a min-heap, so front() is the logit to beat. `m`
  // must be at least 1 and at most `n`.
  auto above = [](const llama_token_data& a, const llama_token_data& b) { return a.logit > b.logit; };
  out->resize(size_t(m));
  for (int32_t i = 0; i < m; i++) (*out)[size_t(i)] = {i, logits[i], 0.0f};
  std::make_heap(out->begin(), out->end(), above);  // the lowest kept on top
  float left_out = -std::numeric_limits<float>::infinity();
  auto offer = [&](int32_t i) {
    const float x = logits[i];
    if (x <= out->front().logit) {
      left_out = std::max(left_out, x);
      return;
    }
    // The evicted logit now counts as left out, otherwise the caller's bound would be too low.
    left_out = std::max(left_out, out->front().logit);
    std::pop_heap(out->begin(), out->end(), above);
    out->back() = {i, x, 0.0f};
    std::push_heap(out->begin(), out->end(), above);
  };
  int32_t i = m;
#if defined(__SSE__)
  // blocks of 16 whose every logit is below the lowest kept one
  __m128 floor = _mm_set1_ps(out->front().logit);
  // Highest skipped logit per lane; the four lanes are folded into one after the loop.
  __m128 passed = _mm_set1_ps(-std::numeric_limits<float>::infinity());
  for (; i + 16 <= n; i += 16) {
    const float* p = logits + i;
    const __m128 top = _mm_max_ps(_mm_max_ps(_mm_loadu_ps(p), _mm_loadu_ps(p + 4)),
                                  _mm_max_ps(_mm_loadu_ps(p + 8), _mm_loadu_ps(p + 12)));
    // Equal logits are skipped too, the same tie rule as in `offer`.
    if (!_mm_movemask_ps(_mm_cmpgt_ps(top, floor))) {
      passed = _mm_max_ps(passed, top);
      continue;
    }
    for (int32_t j = i; j < i + 16; j++) offer(j);
    // The lowest kept logit can only have risen; a stale floor would still be correct but skip
    // fewer blocks.
    floor = _mm_set1_ps(out->front().logit);
  }
  passed = _mm_max_ps(passed, _mm_movehl_ps(passed, passed));
  passed = _mm_max_ss(passed, _mm_shuffle_ps(passed, passed, 1));
  left_out = std::max(left_out, _mm_cvtss_f32(passed));
#endif
  for (; i < n; i++) offer(i);
  return left_out;
}

// The shortlist's token, or LLAMA_TOKEN_NULL when it may differ from the
// whole vocabulary's.
llama_token FromShortlist(llama_sampler* s, const float* logits, int32_t n_vocab) {
  Shortlist* c = Of(s);
  // With a top-k of 40 this keeps 168 candidates, so up to 128 can sink below the rest before the
  // K-th place is in doubt.
  const int32_t m = c->top_k + kMargin;
  if (!c->enabled || m >= n_vocab || (!c->modifiers_on && n_vocab < kLargeVocabulary)) return LLAMA_TOKEN_NULL;
  const float left_out = Highest(logits, n_vocab, m, &c->cand);
  llama_token_data_array cur{c->cand.data(), c->cand.size(), -1, false};
  llama_sampler_apply(c->modifiers, &cur);
  // penalties only lower: nothing left out can beat the K-th penalised best
  c->kth.resize(cur.size);
  for (size_t i = 0; i < cur.size; i++) c->kth[i] = cur.data[i].logit;
  // Zero-based rank of the K-th best, or of the last candidate if the modifiers left fewer than K.
  const size_t k = size_t(std::min<int32_t>(c->top_k, int32_t(cur.size))) - 1;
  std::nth_element(c->kth.begin(), c->kth.begin() + long(k), c->kth.end(), std::greater<float>());
  // `left_out` is unpenalised, hence an upper bound for every token outside the list. With K = 40,
  // a 40th best of 11.5 against 12.0 left out forces the whole vocabulary; a tie at 12.0 is
  // accepted. Testing before the selection runs means its random stages have not yet drawn for a
  // token that falls back here.
  if (c->kth[k] < left_out) return LLAMA_TOKEN_NULL;
  llama_sampler_apply(c->selection, &cur);
  if (cur.selected < 0 || size_t(cur.selected) >= cur.size) return LLAMA_TOKEN_NULL;
  return cur.data[cur.selected].id;
}

}  // namespace

llama_sampler* NewShortlistSampler(llama_sampler* modifiers, llama_sampler* selection, int32_t top_k,
                                   bool only_lowers, bool modifiers_on) {
  return llama_sampler_init(&kInterface, new Shortlist{modifiers, selection, top_k, top_k > 0 && only_lowers,
                                                       modifiers_on, {}, {}, {}});
}

llama_token SampleFromLogits(llama_sampler* s, const float* logits, int32_t n_vocab) {
  if (IsShortlist(s)) {
    if (llama_token t = FromShortlist(s, logits, n_vocab); t != LLAMA_TOKEN_NULL) {
      Of(s)->counts.shortlist++;
      llama_sampler_accept(s, t);
      return t;
    }
    Of(s)->counts.whole++;
  }
  std::vector<llama_token_data> local;
  std::vector<llama_token_data>& all = IsShortlist(s) ? Of(s)->cand : local;
  all.resize(size_t(n_vocab));
  // Fills every entry afresh, because a failed shortlist attempt leaves reordered and penalised
  // candidates in the shared buffer.
  for (int32_t i = 0; i < n_vocab; i++) all[size_t(i)] = {i, logits[i], 0.0f};
  llama_token_data_array cur{all.data(), all.size(), -1, false};
  llama_sampler_apply(s, &cur);
  const llama_token t = cur.data[cur.selected].id;
  llama_sampler_accept(s, t);
  return t;
}

llama_token SampleNext(llama_sampler* s, llama_context* ctx) {
  // On both paths the token has already been accepted on return, so the caller must not accept it
  // again.
  if (!IsShortlist(s)) return llama_sampler_sample(s, ctx, -1);
  const int32_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(llama_get_model(ctx)));
  return SampleFromLogits(s, llama_get_logits_ith(ctx, -1), n_vocab);
}

ShortlistCounts CountsOf(const llama_sampler* s) { return IsShortlist(s) ? Of(s)->counts : ShortlistCounts{}; }

}  // namespace engine
