/*
 * Turns a text into one vector of unit length, using a context that lives for this call only, so
 * the generation workers and their memory are not touched. The tokens are decoded together without
 * pooling; their rows are then averaged and scaled here.
 */
#include <cmath>

#include "engine/model/engine.h"

namespace engine {

base::Error Engine::Embed(const std::string& text, std::vector<float>* out) {
  auto p = llama_context_default_params();
  p.pooling_type = LLAMA_POOLING_TYPE_NONE;
  p.embeddings = true;
  if (threads_ > 0) p.n_threads = p.n_threads_batch = threads_;
  auto tokens = Tokenize(vocab_, text, false, false);
  // all tokens go in one batch
  p.n_batch = p.n_ubatch = std::max<uint32_t>(p.n_batch, uint32_t(tokens.size()));
  // A size of 0 means the model's own context length and is left alone.
  if (p.n_ctx != 0 && p.n_ctx < tokens.size()) p.n_ctx = uint32_t(tokens.size());
  llama_context* lctx = llama_init_from_model(model_, p);
  if (!lctx) return base::Wrap("unable to init from model: %w", base::Error::New("llama_init_from_model returned null"));
  // Frees the context on every return below, after waiting for work still pending on it.
  struct Done {
    llama_context* c;
    ~Done() {
      llama_synchronize(c);
      llama_free(c);
    }
  } done{lctx};
  if (tokens.empty()) return base::Error::New("empty tokens");
  if (int32_t rc = llama_decode(lctx, llama_batch_get_one(tokens.data(), int32_t(tokens.size()))))
    return base::Wrap("decode failed: %w", base::Error::New("llama_decode returned " + std::to_string(rc)));
  const int d = llama_model_n_embd(model_);
  // One row of `d` floats per token, back to back: token r starts at r * d.
  const float* rows = llama_get_embeddings(lctx);
  if (!rows) return base::Error::New("unable to get embeddings for chunk : no embeddings");
  std::vector<float> avg(size_t(d), 0.0f);
  for (size_t r = 0; r < tokens.size(); r++)
    for (int j = 0; j < d; j++) avg[size_t(j)] += rows[r * size_t(d) + size_t(j)];
  for (auto& v : avg) v /= float(tokens.size());
  double sum = 0;
  for (float v : avg) sum += double(v) * double(v);
  // An all-zero average is returned unscaled, which avoids a division by zero.
  if (sum != 0) {
    auto scale = float(1.0 / std::sqrt(sum));
    for (auto& v : avg) v *= scale;
  }
  *out = std::move(avg);
  return {};
}

}  // namespace engine
