// The shortlist sampler picks what the whole-vocabulary chain picks, token by
// token, with the engine's real chains (penalties, DRY, XTC) on the tiny
// model's real vocabulary.
#include "engine/model/shortlist_sampler.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/model/engine.h"
#include "models/test_models.h"

namespace engine {
namespace {

// What llama_sampler_sample does: every token into the chain, then accept.
llama_token WholeVocabulary(llama_sampler* s, const std::vector<float>& logits) {
  std::vector<llama_token_data> all(logits.size());
  for (size_t i = 0; i < logits.size(); i++) all[i] = {llama_token(i), logits[i], 0.0f};
  llama_token_data_array cur{all.data(), all.size(), -1, false};
  llama_sampler_apply(s, &cur);
  llama_token t = cur.data[cur.selected].id;
  llama_sampler_accept(s, t);
  return t;
}

core::SamplerSettings With(void (*edit)(core::SamplerSettings&)) {
  core::SamplerSettings s;
  s.seed = 7;
  edit(s);
  return s;
}

TEST(ShortlistSampler, PicksWhatTheWholeVocabularyPicks) {
  std::unique_ptr<Engine> e;
  ASSERT_FALSE(Engine::Open(testmodels::Never(), std::string(ZARU_STAGE_DIR) + "/lib/zaru/llamacpp", "",
                            Options{1, 1}, &e));
  const int32_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(e->Model()));
  ASSERT_GT(n_vocab, 1000);
  struct Case {
    const char* name;
    core::SamplerSettings settings;
    bool shortlisted;  // the shortlist may be used at all
  } cases[] = {
      // without penalties only a large vocabulary is worth a shortlist
      {"defaults", With([](core::SamplerSettings&) {}), n_vocab >= 65536},
      {"chat penalties, DRY and XTC", With([](core::SamplerSettings& s) {
         s.top_k = 45, s.top_p = 0.93f, s.min_p = 0.06f, s.xtc_probability = 0.7f, s.xtc_threshold = 0.12f;
         s.temp = 0.77f, s.penalty_repeat = 1.06f, s.penalty_freq = 0.01f, s.penalty_present = 0.01f;
         s.dry_multiplier = 0.85f;
       }), true},
      {"penalties that push the leaders out", With([](core::SamplerSettings& s) {
         s.top_k = 20, s.penalty_last_n = 400, s.penalty_repeat = 4.0f, s.penalty_present = 3.0f;
       }), true},
      {"top-k off", With([](core::SamplerSettings& s) { s.top_k = 0; }), false},
      {"a penalty that raises", With([](core::SamplerSettings& s) { s.penalty_freq = -0.5f; }), false},
      {"top-n-sigma", With([](core::SamplerSettings& s) { s.top_n_sigma = 1.5f; }), false},
  };
  for (const auto& c : cases) {
    llama_sampler* fast = e->BuildGenStyle(c.settings);
    llama_sampler* whole = llama_sampler_clone(fast);
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 2.0f);
    std::vector<float> logits(static_cast<size_t>(n_vocab), 0.0f);
    std::vector<llama_token> history;
    for (int step = 0; step < 300; step++) {
      for (auto& x : logits) x = noise(rng);
      // the recent tokens lead, so the penalties decide
      for (size_t i = 0; i < history.size() && i < 400; i++) logits[size_t(history[history.size() - 1 - i])] += 9.0f;
      llama_token a = SampleFromLogits(fast, logits.data(), n_vocab);
      llama_token b = WholeVocabulary(whole, logits);
      ASSERT_EQ(a, b) << c.name << " at step " << step;
      history.push_back(a);
    }
    auto counts = CountsOf(fast);
    if (c.shortlisted) {
      EXPECT_GT(counts.shortlist, 0u) << c.name;
    } else {
      EXPECT_EQ(counts.shortlist, 0u) << c.name;
    }
    if (std::string(c.name) == "penalties that push the leaders out") EXPECT_GT(counts.whole, 0u);
    llama_sampler_free(fast);
    llama_sampler_free(whole);
  }
}

}  // namespace
}  // namespace engine
