// The generated models behave as their names promise on the real llama.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llama.h"
#include "models/test_models.h"
#include "mtmd-helper.h"
#include "mtmd.h"

namespace {

// Owns a model and its context for one test. Loading can fail at either step and leaves the
// pointer null, so tests check both before calling Run or Desc. The backend load sits in a static
// initialiser and happens once per process, before the first model is read.
struct Loaded {
  llama_model* model = nullptr;
  llama_context* ctx = nullptr;
  explicit Loaded(const std::string& path) {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    // ggml's CPU backend is a module beside the libraries, as for the program.
    static const bool loaded = (ggml_backend_load_all_from_path((std::string(ZARU_STAGE_DIR) + "/lib/zaru/llamacpp").c_str()), true);
    (void)loaded;
    model = llama_model_load_from_file(path.c_str(), llama_model_default_params());
    if (!model) return;
    auto cp = llama_context_default_params();
    cp.n_ctx = 8192;
    // One decode call takes at most 256 tokens, which matches the prompt buffer in Run and the
    // batch size given to the image evaluation.
    cp.n_batch = cp.n_ubatch = 256;
    // Stores the attention cache in 8-bit form, for keys and values alike.
    cp.type_k = cp.type_v = GGML_TYPE_Q8_0;
    cp.n_threads = cp.n_threads_batch = 2;
    ctx = llama_init_from_model(model, cp);
  }
  ~Loaded() {
    // The context refers to the model, so it has to go first.
    if (ctx) llama_free(ctx);
    if (model) llama_model_free(model);
  }
  // Greedy tokens after a short prompt; stops at end of generation.
  std::vector<llama_token> Run(int max) {
    const llama_vocab* v = llama_model_get_vocab(model);
    std::string p = "<|im_start|>user\nhello<|im_end|>\n<|im_start|>assistant\n";
    std::vector<llama_token> t(256);
    // The call returns the number of tokens written, which trims the buffer to its real length.
    // The last argument lets markers such as <|im_start|> be read as special tokens instead of
    // plain text.
    t.resize(llama_tokenize(v, p.c_str(), int32_t(p.size()), t.data(), int32_t(t.size()), true, true));
    EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(t.data(), int32_t(t.size()))), 0);
    llama_sampler* s = llama_sampler_init_greedy();
    std::vector<llama_token> out;
    for (int i = 0; i < max; i++) {
      // Index -1 means the logits of the last token decoded, so each turn depends on the decode
      // before it.
      llama_token tk = llama_sampler_sample(s, ctx, -1);
      // Tested before the token is stored, so a model that ends at once yields an empty result.
      if (llama_vocab_is_eog(v, tk)) break;
      out.push_back(tk);
      // Feeds the token back; the batch only points at tk, which lives until the call returns. The
      // context keeps the positions, so a second Run would continue this conversation.
      llama_decode(ctx, llama_batch_get_one(&tk, 1));
    }
    llama_sampler_free(s);
    return out;
  }
  std::string Desc() {
    // A longer description is cut to 127 characters and stays terminated.
    char buf[128];
    llama_model_desc(model, buf, sizeof buf);
    return buf;
  }
};

TEST(TestModels, KnobsHold) {
  struct Case {
    std::string path;
    bool ends, has_template, hunyuan;
  } cases[] = {
      {testmodels::Never(), false, true, false},
      {testmodels::NeverNoTemplate(), false, false, false},
      {testmodels::End(), true, true, false},
      {testmodels::Hunyuan(), false, true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh context for each case, so no tokens carry over from the model before.
    Loaded m(c.path);
    ASSERT_NE(m.model, nullptr);
    ASSERT_NE(m.ctx, nullptr);
    EXPECT_EQ(llama_model_chat_template(m.model, nullptr) != nullptr, c.has_template);
    EXPECT_EQ(m.Desc().find("hunyuan") != std::string::npos, c.hunyuan) << m.Desc();
    // A model that never ends fills the whole limit of 30; one that ends gives its end token first
    // and so returns nothing.
    EXPECT_EQ(m.Run(30).size(), c.ends ? 0u : 30u);
  }
}

TEST(TestModels, ProjectorEvaluatesAnImage) {
  Loaded m(testmodels::Never());
  ASSERT_NE(m.ctx, nullptr);
  mtmd_helper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  auto mp = mtmd_context_params_default();
  mp.n_threads = 2;
  // The projector is tied to the text model, which must outlive it; m is destroyed only after
  // mtmd_free below.
  mtmd_context* mc = mtmd_init_from_file(testmodels::Projector().c_str(), m.model, mp);
  ASSERT_NE(mc, nullptr);
  std::string png = testmodels::TinyPNG();
  auto bw = mtmd_helper_bitmap_init_from_buf(mc, reinterpret_cast<const unsigned char*>(png.data()), png.size(), false,
                                             mtmd_helper_init_opt_default());
  ASSERT_NE(bw.bitmap, nullptr);
  // The marker shows where the image goes. The text needs one marker for each bitmap passed to the
  // tokenizer, here exactly one.
  std::string text = std::string("<|im_start|>user\nlook ") + mtmd_default_marker() + "<|im_end|>\n";
  // Holds only a pointer into text, so text must stay unchanged until tokenizing is done.
  mtmd_input_text in{text.c_str(), text.size(), true, true};
  mtmd_input_chunks* chunks = mtmd_input_chunks_init();
  const mtmd_bitmap* bms[] = {bw.bitmap};
  ASSERT_EQ(mtmd_tokenize(mc, chunks, &in, bms, 1), 0);
  llama_pos next = 0;
  // Starts at position 0 of sequence 0 and decodes text and image chunks in order. next receives
  // the position after the last one, which shows that the context really advanced.
  EXPECT_EQ(mtmd_helper_eval_chunks(mc, m.ctx, chunks, 0, 0, 256, true, &next), 0);
  EXPECT_GT(next, 16);
  mtmd_input_chunks_free(chunks);
  mtmd_bitmap_free(bw.bitmap);
  mtmd_free(mc);
}

}  // namespace
