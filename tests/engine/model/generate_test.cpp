// Generation on the real llama.cpp with the tiny generated models.
#include <gtest/gtest.h>

#include <condition_variable>
#include <sstream>
#include <thread>

#include "core/base/log.h"
#include "engine/model/engine.h"
#include "engine/model/scripted_sampler.h"
#include "models/test_models.h"
#include "testkit/testkit.h"

namespace engine {
namespace {

using krai_test::ByteToken;
using krai_test::NewScriptedSampler;
using krai_test::Script;

std::unique_ptr<Engine> Open(const std::string& model, int workers = 1, const std::string& mmproj = "") {
  std::unique_ptr<Engine> e;
  auto err = Engine::Open(model, std::string(ZARU_STAGE_DIR) + "/lib/zaru/llamacpp", mmproj,
                          Options{workers, 2}, &e);
  EXPECT_FALSE(err) << err.message();
  return e;
}

const std::vector<core::ChatMessage> kAsk = {{"system", "You are terse."}, {"user", "Say something."}};

struct Outcome {
  base::Error err;
  std::vector<std::string> events;
  std::string text;
};

Outcome Generate(Engine& e, const std::string& mode, const std::vector<core::ChatMessage>& msgs, int32_t max,
             llama_sampler* smpl, const base::Context& ctx = base::Context::Background(),
             const std::vector<std::string>& images = {}) {
  testkit::RecordingSink sink;
  Outcome r;
  r.err = e.GenerateX(ctx, mode, images, msgs, &sink, max, smpl);
  r.events = sink.Events();
  r.text = sink.Text();
  return r;
}

Outcome Greedy(Engine& e, const std::string& mode, const std::vector<core::ChatMessage>& msgs, int32_t max) {
  llama_sampler* s = llama_sampler_init_greedy();
  Outcome r = Generate(e, mode, msgs, max, s);
  llama_sampler_free(s);
  return r;
}

TEST(Generate, BudgetAndLimitNotice) {
  auto e = Open(testmodels::Never());
  ASSERT_TRUE(e);
  // the script makes every token one character, so pieces and tokens match up
  Script s;
  s.tokens = {ByteToken('a')};
  s.repeat_last = true;
  llama_sampler* smpl = NewScriptedSampler(&s);
  Outcome r = Generate(*e, "default", kAsk, 10, smpl);
  EXPECT_FALSE(r.err);
  ASSERT_EQ(r.events.size(), 11u);
  for (int i = 0; i < 10; i++) EXPECT_EQ(r.events[size_t(i)], "token:a");
  EXPECT_EQ(r.events.back(), "token:[LIMIT_REACHED]");
  EXPECT_EQ(s.samples, 10);

  for (int32_t budget : {4999, 5000}) {
    s.next = 0;
    r = Generate(*e, "default", kAsk, budget, smpl);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.text.size(), size_t(budget) + (budget < 5000 ? 15 : 0)) << budget;
    EXPECT_EQ(r.text.ends_with("[LIMIT_REACHED]"), budget < 5000);
  }
  llama_sampler_free(smpl);

  // a real sampler chain on the never-ending model spends the whole budget
  core::SamplerSettings st;
  llama_sampler* chain = e->BuildGenStyle(st);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(llama_sampler_chain_n(chain), 10);
  r = Generate(*e, "text-ask-anything", kAsk, 10, chain);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.events.back(), "token:[LIMIT_REACHED]");
  llama_sampler_free(chain);
}

TEST(Generate, EndingModelEmitsNothing) {
  auto e = Open(testmodels::End());
  ASSERT_TRUE(e);
  Outcome r = Greedy(*e, "default", kAsk, 198000);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.events.empty());
}

TEST(Generate, SplitCharacterEmittedOnceWhole) {
  auto e = Open(testmodels::Never());
  ASSERT_TRUE(e);
  Script s;
  s.tokens = {ByteToken('x'), ByteToken(0xE4), ByteToken(0xBD), ByteToken(0xA0), ByteToken('y'),
              ByteToken(0xFF), ByteToken('z'), ByteToken(0xE4), ByteToken(0xBD), ByteToken(0xA0)};
  llama_sampler* smpl = NewScriptedSampler(&s);
  Outcome r = Generate(*e, "default", kAsk, 100, smpl);
  llama_sampler_free(smpl);
  EXPECT_FALSE(r.err);
  // 0xFF can never start a character: it and all after it are held and dropped
  EXPECT_EQ(r.events, (std::vector<std::string>{"token:x", "token:你", "token:y"}));
}

TEST(Generate, CancelledBeforeTheCall) {
  auto e = Open(testmodels::Never());
  ASSERT_TRUE(e);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Script s;
  s.tokens = {ByteToken('a')};
  s.repeat_last = true;
  llama_sampler* smpl = NewScriptedSampler(&s);
  Outcome r = Generate(*e, "default", kAsk, 10, smpl, ctx);
  llama_sampler_free(smpl);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(s.samples, 0);
  EXPECT_EQ(e->IdleMaxPositions(), std::vector<llama_pos>{-1});  // no batch evaluated
}

TEST(Generate, MissingTemplateFallsBackToChatml) {
  auto e = Open(testmodels::NeverNoTemplate());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Template(), "");
  Outcome r = Greedy(*e, "text-explain", kAsk, 3);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(e->Template(), "chatml");
}

// Greedy answer of a bare context to the system prompt followed by the rest,
// tokenized the way the engine does.
std::string Plain(Engine& e, const std::vector<core::ChatMessage>& msgs, int32_t max) {
  const llama_vocab* vocab = llama_model_get_vocab(e.Model());
  std::string sp, rest;
  EXPECT_FALSE(chatTemplate(false, e.Template(), {msgs[0]}, &sp));
  EXPECT_FALSE(chatTemplate(true, e.Template(), {msgs.begin() + 1, msgs.end()}, &rest));
  auto tokens = Tokenize(vocab, sp, true, true);
  auto more = Tokenize(vocab, rest, false, true);
  tokens.insert(tokens.end(), more.begin(), more.end());
  auto p = llama_context_default_params();
  p.n_ctx = 4096;
  p.n_batch = p.n_ubatch = 256;
  p.type_k = p.type_v = GGML_TYPE_Q8_0;
  p.n_threads = p.n_threads_batch = 2;
  llama_context* c = llama_init_from_model(e.Model(), p);
  llama_pos pos = 0;
  EXPECT_EQ(DecodeTokens(c, tokens, 0, 256, &pos, nullptr), 0);
  llama_sampler* g = llama_sampler_init_greedy();
  std::string out;
  for (int32_t n = 0; n < max; n++) {
    llama_token t = llama_sampler_sample(g, c, -1);
    if (llama_vocab_is_eog(vocab, t)) break;
    char buf[256];
    int32_t len = llama_token_to_piece(vocab, t, buf, sizeof buf, 0, false);
    out.append(buf, size_t(std::max(len, 0)));
    llama_decode(c, llama_batch_get_one(&t, 1));
  }
  llama_sampler_free(g);
  llama_free(c);
  return out + (max < 5000 ? "[LIMIT_REACHED]" : "");
}

// Requests of two cached modes alternate on one worker: each answer equals the
// answer of a fresh worker, the prefixes are evaluated once and the memory
// holds no more than one request on top of them.
TEST(PrefixCache, ReusedIsolatedAndBounded) {
  auto e = Open(testmodels::Never());
  ASSERT_TRUE(e);
  const std::vector<core::ChatMessage> reqs[] = {
      {{"system", "Explain things."}, {"user", "What is rain?"}},
      {{"system", "Toolbar prompt."}, {"user", "[task: polish]\nmake this nicer please, a longer text here"}},
      {{"system", "Explain things."}, {"user", "Why is the sky blue? Tell me more about it."}},
      {{"system", "Toolbar prompt."}, {"user", "short"}},
  };
  const char* modes[] = {"text-explain", "kr-floating-toolbar", "text-explain", "kr-floating-toolbar"};
  const int32_t kMax = 12;

  // reference answers and memory highs, each on a freshly cleared worker
  std::string want[4];
  llama_pos high = -1;
  for (int i = 0; i < 4; i++) {
    e->ClearIdleWorkers();
    testing::internal::CaptureStdout();
    Outcome r = Greedy(*e, modes[i], reqs[i], kMax);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.err) << r.err.message();
    want[i] = r.text;
    EXPECT_NE(out.find(std::string("Prefix Cache INIT success: mode=") + modes[i] + ", seq=0, tokens="),
              std::string::npos);
    EXPECT_NE(out.find(std::string("🔄 Prefix Copied: mode=") + modes[i] + "  (prefix_seq=0 → user_seq=5)"),
              std::string::npos)
        << out;
    high = std::max(high, e->IdleMaxPositions()[0]);
  }
  EXPECT_NE(want[0], want[2]);  // the answers depend on the request
  // and each is what the model says to exactly its system prompt and messages
  for (int i = 0; i < 2; i++) EXPECT_EQ(want[i], Plain(*e, reqs[i], kMax)) << i;

  e->ClearIdleWorkers();
  testing::internal::CaptureStdout();
  for (int i = 0; i < 50; i++) {
    Outcome r = Greedy(*e, modes[i % 4], reqs[i % 4], kMax);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.text, want[i % 4]) << "request " << i;
    EXPECT_LE(e->IdleMaxPositions()[0], high) << "request " << i;
    if (i % 7 == 3) {  // uncached requests in between leave the prefixes alone
      Outcome u = Greedy(*e, "default", reqs[0], kMax);
      ASSERT_FALSE(u.err);
    }
  }
  std::string out = testing::internal::GetCapturedStdout();
  auto count = [&](const std::string& needle) {
    int n = 0;
    for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("Prefix Cache INIT success: mode=text-explain, seq=0,"), 1);
  EXPECT_EQ(count("Prefix Cache INIT success: mode=kr-floating-toolbar, seq=1,"), 1);
  EXPECT_EQ(count("Prefix Cache INIT"), 2);
  EXPECT_EQ(count("🔄 Prefix Copied"), 50);
}

TEST(PrefixCache, SystemPromptOnlyRendersWholeConversation) {
  auto e = Open(testmodels::Never());
  ASSERT_TRUE(e);
  Outcome r = Greedy(*e, "text-explain", {{"system", "Only a system prompt."}}, 4);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.text.ends_with("[LIMIT_REACHED]")) << r.text;
}

// A sink that blocks its first OnToken until released.
class GateSink : public testkit::RecordingSink {
 public:
  void OnToken(std::string_view piece) override {
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (!started_) {
        started_ = true;
        (*running_)++;
        cv_->notify_all();
        cv_->wait(lk, [&] { return released_; });
      }
    }
    RecordingSink::OnToken(piece);
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    released_ = true;
    cv_->notify_all();
  }
  bool Started() {
    std::lock_guard<std::mutex> lk(mu_);
    return started_;
  }
  static inline std::mutex mu_;
  std::condition_variable* cv_ = nullptr;
  int* running_ = nullptr;

 private:
  bool started_ = false, released_ = false;
};

TEST(Generate, FourthCallerWaitsForAWorker) {
  auto e = Open(testmodels::Never(), 3);
  ASSERT_TRUE(e);
  std::condition_variable cv;
  int running = 0;
  GateSink sinks[4];
  Script scripts[4];
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; i++) {
    sinks[i].cv_ = &cv;
    sinks[i].running_ = &running;
    scripts[i].tokens = {ByteToken('a'), ByteToken('b')};
    threads.emplace_back([&, i] {
      llama_sampler* s = NewScriptedSampler(&scripts[i]);
      auto err = e->GenerateX(base::Context::Background(), "default", {}, kAsk, &sinks[i], 5, s);
      EXPECT_FALSE(err);
      llama_sampler_free(s);
      done++;
    });
  }
  {
    std::unique_lock<std::mutex> lk(GateSink::mu_);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return running == 3; }));
    // nobody has returned a worker, so the fourth cannot start
    EXPECT_FALSE(cv.wait_for(lk, std::chrono::milliseconds(300), [&] { return running > 3; }));
  }
  int first = -1;
  for (int i = 0; i < 4; i++)
    if (sinks[i].Started()) {
      first = i;
      break;
    }
  ASSERT_GE(first, 0);
  sinks[first].Release();
  {
    std::unique_lock<std::mutex> lk(GateSink::mu_);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return running == 4; }));
  }
  for (auto& s : sinks) s.Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 4);
  for (auto& s : sinks) EXPECT_EQ(s.Text(), "ab");
}

TEST(Engine, FreeLetsARunningGenerationFinish) {
  auto e = Open(testmodels::Never(), 2);
  ASSERT_TRUE(e);
  std::condition_variable cv;
  int running = 0;
  GateSink sink;
  sink.cv_ = &cv;
  sink.running_ = &running;
  Script script;
  script.tokens = {ByteToken('o'), ByteToken('k')};
  base::Error err;
  std::thread t([&] {
    llama_sampler* s = NewScriptedSampler(&script);
    err = e->GenerateX(base::Context::Background(), "text-explain", {}, kAsk, &sink, 5, s);
    llama_sampler_free(s);
  });
  {
    std::unique_lock<std::mutex> lk(GateSink::mu_);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return running == 1; }));
  }
  e->Free();  // frees the idle worker; the busy one and the model stay until it returns
  sink.Release();
  t.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(sink.Text(), "ok");
  testkit::RecordingSink after;
  llama_sampler* s = llama_sampler_init_greedy();
  EXPECT_TRUE(e->GenerateX(base::Context::Background(), "default", {}, kAsk, &after, 5, s));
  llama_sampler_free(s);
}

TEST(Engine, LoadFailuresAndEmbed) {
  std::unique_ptr<LocalAI> none;
  auto err = LocalAI::New("/nonexistent/model.gguf", std::string(ZARU_STAGE_DIR) + "/lib/zaru/llamacpp", "", false,
                          &none);
  EXPECT_EQ(err.message(), "unable to load model from /nonexistent/model.gguf");
  EXPECT_FALSE(none);

  auto e = Open(testmodels::Hunyuan());
  ASSERT_TRUE(e);
  EXPECT_NE(e->DESC().find("hunyuan"), std::string::npos);
  std::vector<float> v;
  EXPECT_EQ(e->Embed("", &v).message(), "empty tokens");
  ASSERT_FALSE(e->Embed("hello world", &v));
  ASSERT_EQ(v.size(), 128u);
  double sum = 0;
  for (float x : v) sum += double(x) * x;
  EXPECT_NEAR(sum, 1.0, 1e-4);
}

TEST(Engine, LogsTheModelAndEveryMetadataEntry) {
  testkit::TempDir dir;
  auto path = (dir / "log.jsonl").string();
  auto before = base::DefaultLogger();
  base::SetDefaultLogger(std::make_shared<base::Logger>(std::fopen(path.c_str(), "w"), true));
  auto e = Open(testmodels::Never());
  base::SetDefaultLogger(before);
  ASSERT_TRUE(e);
  std::vector<base::Json> recs;
  std::istringstream in(testkit::ReadFile(path));
  for (std::string line; std::getline(in, line);) recs.push_back(base::Json::parse(line));
  ASSERT_FALSE(recs.empty());
  auto& head = recs[0];
  EXPECT_EQ(head["msg"], "Loading Model");
  std::vector<std::string> keys;
  for (auto it = head.begin(); it != head.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "model_path", "model_description", "model_size",
                                            "has_encoder", "has_decoder", "is_recurrent", "is_hybrid",
                                            "Model_Metadata_entries"}));
  EXPECT_EQ(head["model_path"], testmodels::Never());
  EXPECT_EQ(head["has_decoder"], true);
  int n = head["Model_Metadata_entries"].get<int>();
  ASSERT_EQ(int(recs.size()), 1 + n);
  char key[128];
  for (int i = 0; i < n; i++) {
    llama_model_meta_key_by_index(e->Model(), i, key, sizeof key);
    EXPECT_EQ(recs[size_t(1 + i)]["msg"], "meta");
    EXPECT_TRUE(recs[size_t(1 + i)].contains(key)) << key;
  }
  bool arch = false;
  for (auto& r : recs) arch = arch || (r.contains("general.architecture") && r["general.architecture"] == "llama");
  EXPECT_TRUE(arch);
}

TEST(Engine, BadProjectorLeavesAUsableModel) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "not-a-projector.gguf", "plain text");
  testing::internal::CaptureStderr();
  auto e = Open(testmodels::Never(), 3, (dir / "not-a-projector.gguf").string());
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(e);
  int lines = 0;
  for (size_t at = err.find("InitFromFile failed: "); at != std::string::npos;
       at = err.find("InitFromFile failed: ", at + 1))
    lines++;
  EXPECT_EQ(lines, 3);
  Outcome r = Greedy(*e, "default", kAsk, 3);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.text.ends_with("[LIMIT_REACHED]")) << r.text;
}

}  // namespace
}  // namespace engine
