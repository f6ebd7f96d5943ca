// The cost of sampling one token: the engine's shortlist sampler against
// llama.cpp's chain over the whole vocabulary (what llama_sampler_sample
// does), on random logits, at the bench
// model's vocabulary and at a 262k one (Gemma 3's). DRY is left out of both:
// it needs a model's vocabulary for its breakers.
#include <algorithm>
#include <random>
#include <vector>

#include "bench/bench.h"
#include "engine/model/shortlist_sampler.h"
#include "llama.h"

namespace bench {
namespace {

struct Settings {
  const char* name;
  int32_t top_k;
  float repeat, freq, present;
};

llama_sampler* Stages(const Settings& s, int32_t n_vocab, bool penalties, bool selection) {
  llama_sampler* c = llama_sampler_chain_init(llama_sampler_chain_default_params());
  if (penalties) llama_sampler_chain_add(c, llama_sampler_init_penalties(n_vocab, 64, s.repeat, s.freq, s.present));
  if (selection) {
    llama_sampler_chain_add(c, llama_sampler_init_top_k(s.top_k));
    llama_sampler_chain_add(c, llama_sampler_init_top_p(0.93f, 0));
    llama_sampler_chain_add(c, llama_sampler_init_min_p(0.06f, 0));
    llama_sampler_chain_add(c, llama_sampler_init_xtc(0.7f, 0.12f, 0, 42));
    llama_sampler_chain_add(c, llama_sampler_init_temp_ext(0.77f, 0.0f, 1.0f));
    llama_sampler_chain_add(c, llama_sampler_init_dist(42));
  }
  return c;
}

// Milliseconds per token over `tokens` tokens, ours and the whole chain's,
// alternating by rounds; medians of the rounds.
void Measure(const Settings& s, int32_t n_vocab, int tokens, int rounds) {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 2.0f);
  std::vector<std::vector<float>> inputs(64, std::vector<float>(size_t(n_vocab)));
  for (auto& v : inputs)
    for (auto& x : v) x = noise(rng);
  std::vector<double> ours, whole;
  for (int r = 0; r < rounds; r++) {
    llama_sampler* fast = engine::NewShortlistSampler(Stages(s, n_vocab, true, false), Stages(s, n_vocab, false, true),
                                                      s.top_k, true, s.repeat != 1.0f || s.freq != 0.0f || s.present != 0.0f);
    llama_sampler* chain = Stages(s, n_vocab, true, true);
    for (int pass = 0; pass < 2; pass++) {
      auto t0 = Clock::now();
      for (int i = 0; i < tokens; i++) {
        const auto& logits = inputs[size_t(i) % inputs.size()];
        if (pass == 0)
          engine::SampleFromLogits(fast, logits.data(), n_vocab);
        else
          engine::SampleFromLogits(chain, logits.data(), n_vocab);  // a plain chain: the whole vocabulary
      }
      (pass == 0 ? ours : whole).push_back(Seconds(t0, Clock::now()) * 1000.0 / tokens);
    }
    llama_sampler_free(fast);
    llama_sampler_free(chain);
  }
  std::sort(ours.begin(), ours.end());
  std::sort(whole.begin(), whole.end());
  const double o = ours[ours.size() / 2], w = whole[whole.size() / 2];
  Row("sampling a token, " + std::to_string(n_vocab) + "-token vocabulary, " + s.name +
          ": shortlist vs the whole vocabulary (ms per token, lower is better)",
      Fmt(o, " ms", 3), Fmt(w, " ms", 3), o > 0 ? w / o : 0, "peer/ours, info");
}

}  // namespace

// sample: no arguments
int RunSampling(const std::vector<std::string>&) {
  const Settings plain{"top-k 40, no penalties", 40, 1.0f, 0.0f, 0.0f};
  const Settings chat{"the chat's penalties", 45, 1.06f, 0.01f, 0.01f};
  for (int32_t n_vocab : {32000, 262144})
    for (const Settings* s : {&plain, &chat}) Measure(*s, n_vocab, 400, 5);
  return 0;
}

}  // namespace bench
