#pragma once
// A llama.cpp sampler for tests that picks tokens from a script (then the
// end-of-generation token, or the last one again when `repeat_last`) and
// counts how often it sampled.
#include <atomic>
#include <vector>

#include "llama.h"

namespace krai_test {

struct Script {
  std::vector<llama_token> tokens;
  llama_token eog = 2;
  bool repeat_last = false;
  size_t next = 0;
  std::atomic<int> samples{0};
};

inline llama_sampler* NewScriptedSampler(Script* s) {
  static llama_sampler_i iface = [] {
    llama_sampler_i i{};
    i.name = [](const llama_sampler*) { return "scripted"; };
    i.apply = [](llama_sampler* smpl, llama_token_data_array* cur) {
      auto* s = static_cast<Script*>(smpl->ctx);
      s->samples++;
      llama_token want = s->next < s->tokens.size() ? s->tokens[s->next]
                         : s->repeat_last && !s->tokens.empty() ? s->tokens.back()
                                                                : s->eog;
      for (size_t k = 0; k < cur->size; k++)
        if (cur->data[k].id == want) cur->selected = int64_t(k);
    };
    i.accept = [](llama_sampler* smpl, llama_token) { static_cast<Script*>(smpl->ctx)->next++; };
    return i;
  }();
  return llama_sampler_init(&iface, s);
}

// The SPM vocabulary's byte-fallback tokens: <0x00> is token 3.
inline llama_token ByteToken(unsigned char b) { return llama_token(3 + b); }

}  // namespace krai_test
