// Generation on the real llama.cpp with the tiny generated models.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/base/log.h"
#include "engine/model/engine.h"
#include "engine/model/shortlist_sampler.h"
#include "engine/model/scripted_sampler.h"
#include "engine/model/usage.h"
#include "models/test_models.h"
#include "testkit/testkit.h"

namespace engine {
namespace {

using krai_test::ByteToken;
using krai_test::NewScriptedSampler;
using krai_test::Script;

// A failed open is recorded without stopping the test, so callers must check the returned pointer
// with ASSERT_TRUE before they use it.
std::unique_ptr<Engine> Open(const std::string& model, int workers = 1, const std::string& mmproj = "") {
  std::unique_ptr<Engine> e;
  auto err = Engine::Open(model, std::string(ZARU_STAGE_DIR) + "/lib/zaru/llamacpp", mmproj,
                          Options{workers, 2}, &e);
  EXPECT_FALSE(err) << err.message();
  return e;
}

const std::vector<core::ChatMessage> kAsk = {{"system", "You are terse."}, {"user", "Say something."}};

// The events keep the order of the sink calls, with "token:" before each piece. The text joins the
// pieces without that prefix, so the [LIMIT_REACHED] notice adds 15 characters to it.
struct Outcome {
  base::Error err;
  std::vector<std::string> events;
  std::string text;
};

// The sampler stays with the caller and is not freed here, so a test can use one sampler for
// several requests and read its counters afterwards. The sink is local, which is why its results
// are copied out before returning.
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

// A new greedy sampler per call carries no state from one request to the next. Greedy choice is
// also repeatable, so two answers can be compared as plain text.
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
  // With repeat_last the one token comes again without end, so it is the budget that stops the
  // answer.
  s.tokens = {ByteToken('a')};
  s.repeat_last = true;
  llama_sampler* smpl = NewScriptedSampler(&s);
  Outcome r = Generate(*e, "default", kAsk, 10, smpl);
  EXPECT_FALSE(r.err);
  // Ten pieces and the notice make 11 events. The sample count below stays at 10, so no extra
  // token is drawn to find out that the budget is spent.
  ASSERT_EQ(r.events.size(), 11u);
  for (int i = 0; i < 10; i++) EXPECT_EQ(r.events[size_t(i)], "token:a");
  EXPECT_EQ(r.events.back(), "token:[LIMIT_REACHED]");
  EXPECT_EQ(s.samples, 10);

  // The notice depends on the budget being below 5000. A budget of 4999 gives 4999 + 15 = 5014
  // characters, while 5000 gives exactly 5000 and no notice.
  for (int32_t budget : {4999, 5000}) {
    // The sampler works on this script through its pointer, so setting the position back makes it
    // usable for another request.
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
  r = Generate(*e, "text-ask-anything", kAsk, 10, chain);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.events.back(), "token:[LIMIT_REACHED]");
  // The two counters are added because the test does not fix which of them a token goes to, just
  // that ten tokens cost ten samples. They must be read before the chain is freed.
  EXPECT_EQ(CountsOf(chain).shortlist + CountsOf(chain).whole, 10u);  // one sample a token
  llama_sampler_free(chain);
}

TEST(Generate, EndingModelEmitsNothing) {
  auto e = Open(testmodels::End());
  ASSERT_TRUE(e);
  // The budget is far above what is needed, so an empty event list means that the model ended by
  // itself and that its end token was not passed on as text.
  Outcome r = Greedy(*e, "default", kAsk, 198000);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.events.empty());
}

// Byte tokens that never form a character come out as U+FFFD at once and
// the answer goes on; a tail still incomplete at the end is one U+FFFD.
TEST(Generate, InvalidBytesNeverHoldBackTheAnswer) {
  auto e = Open(testmodels::Never());
  ASSERT_TRUE(e);
  // The three bytes are U+FFFD in UTF-8, written as the event the recording sink makes of it.
  const std::string R = "token:\xEF\xBF\xBD";
  using B = std::vector<int>;
  using V = std::vector<std::string>;
  struct {
    // Every byte is sent as a token of its own. In {0xE4, 0xBD, 'q'} the first two bytes could
    // still begin a character, so they wait; 'q' rules that out, and the two come out as one
    // U+FFFD before "q".
    B bytes;
    V want;
  } cases[] = {
      {{'x', 0xE4, 0xBD, 0xA0, 'y'}, {"token:x", "token:你", "token:y"}},
      {{'y', 0xFF, 'z', 0xE4, 0xBD, 0xA0}, {"token:y", R, "token:z", "token:你"}},
      {{0x80, 'a'}, {R, "token:a"}},
      {{0xE4, 0xBD, 'q'}, {R, "token:q"}},
      {{'a', 0xF0, 0x9F, 0x98}, {"token:a", R}},  // cut off by the end
  };
  for (auto& c : cases) {
    // Without repeat_last the answer ends where the script does, well inside the budget of 100, so
    // no limit notice appears in the expected events.
    Script s;
    for (int b : c.bytes) s.tokens.push_back(ByteToken(static_cast<unsigned char>(b)));
    llama_sampler* smpl = NewScriptedSampler(&s);
    Outcome r = Generate(*e, "default", kAsk, 100, smpl);
    llama_sampler_free(smpl);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.events, c.want) << c.bytes.size();
  }
}

// A sink that also takes the token counts.
class UsageRecordingSink : public testkit::RecordingSink, public UsageSink {
 public:
  // GenerateX is handed the object as a token sink, and the counts arrive through this second base
  // class. A later report replaces an earlier one.
  void OnUsage(const Usage& u) override { usage = u; }
  Usage usage;
};

// Random answers of the never-ending model: no byte holds the text back, so
// it has (about) a character per token.
TEST(Generate, RandomAnswerKeepsACharacterPerToken) {
  auto e = Open(testmodels::Never());
  ASSERT_TRUE(e);
  // Fixed seeds make the random answers repeatable, and the high temperature spreads the choice
  // over many different byte tokens.
  for (uint32_t seed : {1u, 2u, 3u}) {
    core::SamplerSettings st;
    st.seed = seed;
    st.temp = 1.5f;
    llama_sampler* chain = e->BuildGenStyle(st);
    UsageRecordingSink sink;
    ASSERT_FALSE(e->GenerateX(base::Context::Background(), "default", {}, kAsk, &sink, 300, chain));
    llama_sampler_free(chain);
    EXPECT_EQ(sink.usage.completion_tokens, 300);
    // control tokens render as nothing
    std::string text = sink.Text();
    int chars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so this counts characters
    // and not bytes: "你" is E4 BD A0 and counts once.
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    // The slack of 10 is for the control tokens, so at least 290 characters must come from 300
    // tokens.
    EXPECT_GE(chars, 300 - 10) << seed;
  }
}

// An engine whose contexts hold `n_ctx` tokens.
std::unique_ptr<Engine> OpenCapped(uint32_t n_ctx, const std::string& mmproj = "") {
  ::setenv("ZARU_MAX_CTX", std::to_string(n_ctx).c_str(), 1);
  // The variable has to be set while the engine opens. It is removed right after, so engines
  // opened by later tests in the same process are not capped.
  auto e = Open(testmodels::Never(), 1, mmproj);
  ::unsetenv("ZARU_MAX_CTX");
  return e;
}

std::vector<core::ChatMessage> Ask(const std::string& system, const std::string& user) {
  return {{"system", system}, {"user", user}};
}

// The tests size prompts against a context of 512 tokens with this: 100, 250 or 300 words fit on
// their own, 600 do not, and 250 and 300 do not fit together.
std::string Words(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += "word ";
  return s;
}

// An answer that fills the context ends like one at its budget, its text
// kept: the notice for a plain sink, the limit for a sink that counts. The
// next request, of whatever mode, finds room and answers as on a fresh worker.
TEST(ContextFull, AnswerEndsCleanlyAndTheNextRequestFindsRoom) {
  auto e = OpenCapped(512);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->ContextSize(), 512u);
  struct {
    const char* warm;  // a mode evaluated before, whose prefix shares the cells
    const char* mode;
    bool counting;
    const char* next;
  } cases[] = {
      {nullptr, "default", false, "text-explain"},
      {nullptr, "default", true, "default"},
      {"kr-floating-toolbar", "text-explain", false, "text-ask-anything"},
      {"kr-floating-toolbar", "text-explain", true, "text-explain"},
      {nullptr, "text-explain", true, "kr-floating-toolbar"},
  };
  const auto ask = Ask("Explain things.", "What is rain?");
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " then " + c.next);
    // Drops what the previous case left in the worker, so a foreign prefix takes up cells just in
    // the cases that name a warm mode.
    e->ClearIdleWorkers();
    testing::internal::CaptureStdout();
    if (c.warm) ASSERT_FALSE(Greedy(*e, c.warm, Ask("Toolbar prompt.", "short"), 3).err);
    Script s;
    s.tokens = {ByteToken('a')};
    s.repeat_last = true;
    llama_sampler* smpl = NewScriptedSampler(&s);
    UsageRecordingSink counting;
    testkit::RecordingSink plain;
    // Both sinks are passed through the same base pointer, so the engine has to find out from the
    // object itself whether it takes counts.
    testkit::RecordingSink* sink = c.counting ? &counting : &plain;
    // The budget is far larger than the 512 cells, so it is the full context that ends this
    // answer.
    base::Error err = e->GenerateX(base::Context::Background(), c.mode, {}, ask, sink, 198000, smpl);
    llama_sampler_free(smpl);
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(sink->Errors().empty());
    std::string text = sink->Text();
    size_t as = text.find_first_not_of('a');
    // The position of the first character that is not 'a' is the length of the answer before the
    // notice; npos means there is no notice. The prompt takes part of the 512 cells, so the answer
    // must pass 300 characters but cannot reach 512.
    EXPECT_GT(as == std::string::npos ? text.size() : as, 300u);
    EXPECT_LT(text.size(), 512u + 15);
    if (c.counting) {
      EXPECT_TRUE(counting.usage.limit);
      // Each scripted token is one character, so the reported count must equal the text length. A
      // notice in the text would break this equality.
      EXPECT_EQ(size_t(counting.usage.completion_tokens), text.size());
      EXPECT_EQ(text.find("[LIMIT_REACHED]"), std::string::npos);
    } else {
      // The 'a' right before the notice shows that the text produced so far is kept and nothing is
      // put in between.
      EXPECT_TRUE(text.ends_with("a[LIMIT_REACHED]")) << text.substr(text.size() - 20);
    }

    // This request runs on the worker whose context was just filled. The same request is then
    // repeated on a cleared worker, and equal texts show that nothing of the long answer leaked
    // into the next one.
    Outcome next = Greedy(*e, c.next, ask, 8);
    EXPECT_FALSE(next.err) << next.err.message();
    e->ClearIdleWorkers();
    Outcome fresh = Greedy(*e, c.next, ask, 8);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(next.text, fresh.text);
  }
}

// A prompt longer than the context is refused before anything is evaluated,
// with an error naming the limit.
TEST(ContextFull, OverlongPromptRefusedUnevaluated) {
  // The projector is loaded so that the case with an image gets past the projector check and
  // reaches the length check.
  auto e = OpenCapped(512, testmodels::Projector());
  ASSERT_TRUE(e);
  std::string dir = testing::TempDir() + "/overlong";
  std::filesystem::create_directories(dir);
  testmodels::WriteTinyPNG(dir + "/a.png");
  struct {
    const char* mode;
    std::vector<core::ChatMessage> msgs;
    std::vector<std::string> images;
  } cases[] = {
      {"default", Ask("Be terse.", Words(600)), {}},
      {"text-explain", Ask("Be terse.", Words(600)), {}},
      {"kr-floating-toolbar", Ask(Words(600), "short"), {}},  // the system prompt alone is too long
      {"default", {{"user", Words(300)}, {"assistant", Words(300)}, {"user", "and?"}}, {}},
      {"default", Ask("Be terse.", Words(600)), {dir + "/a.png"}},
      {"default", Ask("Be terse.", Words(60000)), {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.msgs.back().Content.size()));
    // Starting from an empty memory gives the -1 at the end of the loop its meaning: this request
    // evaluated nothing.
    e->ClearIdleWorkers();
    testkit::RecordingSink sink;
    llama_sampler* g = llama_sampler_init_greedy();
    base::Error err = e->GenerateX(base::Context::Background(), c.mode, c.images, c.msgs, &sink, 100, g);
    llama_sampler_free(g);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(core::ErrContextLengthExceeded())) << err.message();
    EXPECT_NE(err.message().find("the context holds 512 tokens"), std::string::npos) << err.message();
    EXPECT_TRUE(sink.Events().empty());
    // The list has one entry for the one worker. Its presence shows that the worker was given back
    // after the refusal, and -1 that its memory holds no position.
    EXPECT_EQ(e->IdleMaxPositions(), std::vector<llama_pos>{-1});
  }
  // a prompt that fits still answers
  testing::internal::CaptureStdout();
  Outcome r = Greedy(*e, "text-explain", Ask("Be terse.", Words(100)), 4);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.err) << r.err.message();
}

// A prompt that fits the context alone but not beside other modes' prefixes
// drops them; they are evaluated again when next needed.
TEST(ContextFull, APromptThatFitsAloneDropsOtherPrefixes) {
  auto e = OpenCapped(512);
  ASSERT_TRUE(e);
  testing::internal::CaptureStdout();
  // The sizes are chosen to collide: the toolbar prefix of 250 words stays cached after this call,
  // and the 300 words of the next request do not fit into the 512 cells beside it.
  Outcome warm = Greedy(*e, "kr-floating-toolbar", Ask(Words(250), "short"), 3);
  Outcome big = Greedy(*e, "text-explain", Ask("Be terse.", Words(300)), 4);
  Outcome back = Greedy(*e, "kr-floating-toolbar", Ask(Words(250), "short"), 3);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(warm.err) << warm.err.message();
  EXPECT_FALSE(big.err) << big.err.message();
  EXPECT_TRUE(big.text.ends_with("[LIMIT_REACHED]"));
  EXPECT_FALSE(back.err) << back.err.message();
  // The prefix evaluated the second time must lead to the same answer as the first one.
  EXPECT_EQ(back.text, warm.text);
  size_t first = out.find("Prefix Cache INIT success: mode=kr-floating-toolbar");
  ASSERT_NE(first, std::string::npos) << out;
  // The search starts one past the first hit, so it succeeds just if the prefix was evaluated
  // twice, which proves that it had been dropped in between.
  EXPECT_NE(out.find("Prefix Cache INIT success: mode=kr-floating-toolbar", first + 1), std::string::npos) << out;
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
  // A cancelled request is not reported as an error: it returns without one and sends no events,
  // not even a limit notice.
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(s.samples, 0);
  EXPECT_EQ(e->IdleMaxPositions(), std::vector<llama_pos>{-1});  // no batch evaluated
}

TEST(Generate, MissingTemplateFallsBackToChatml) {
  auto e = Open(testmodels::NeverNoTemplate());
  ASSERT_TRUE(e);
  // The template is empty after opening, and the fallback name appears once a request has been
  // rendered, so the order of these two checks matters.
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
  // The system prompt and the rest are rendered and tokenized apart, since tokenizing the joined
  // text could merge tokens across the border and give another sequence. The generation prompt
  // belongs to the second piece, and the first tokenizer flag is true just for the piece that
  // starts the sequence.
  EXPECT_FALSE(chatTemplate(false, e.Template(), {msgs[0]}, &sp));
  EXPECT_FALSE(chatTemplate(true, e.Template(), {msgs.begin() + 1, msgs.end()}, &rest));
  auto tokens = Tokenize(vocab, sp, true, true);
  auto more = Tokenize(vocab, rest, false, true);
  tokens.insert(tokens.end(), more.begin(), more.end());
  // Cache type and batch size can shift the logits slightly, and a greedy choice between close
  // candidates may then flip. The texts are compared exactly, so these values matter.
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
    // Index -1 means the logits of the last decoded token, which is why the chosen token is
    // decoded at the end of each round.
    llama_token t = llama_sampler_sample(g, c, -1);
    if (llama_vocab_is_eog(vocab, t)) break;
    char buf[256];
    int32_t len = llama_token_to_piece(vocab, t, buf, sizeof buf, 0, false);
    // llama_token_to_piece returns a negative number if the buffer is too small. The clamp keeps
    // that from turning into a huge size_t.
    out.append(buf, size_t(std::max(len, 0)));
    llama_decode(c, llama_batch_get_one(&t, 1));
  }
  llama_sampler_free(g);
  llama_free(c);
  // The reference must carry the notice too, because it is compared with the full text an engine
  // request leaves in the sink.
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
    // Clearing first makes each mode the first one cached, which is why the log lines below expect
    // seq=0 for both modes.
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
    // Keeps the highest position that a single request reaches on a cleared worker. It is the
    // bound for the long run below.
    high = std::max(high, e->IdleMaxPositions()[0]);
  }
  EXPECT_NE(want[0], want[2]);  // the answers depend on the request
  // and each is what the model says to exactly its system prompt and messages
  for (int i = 0; i < 2; i++) EXPECT_EQ(want[i], Plain(*e, reqs[i], kMax)) << i;

  e->ClearIdleWorkers();
  testing::internal::CaptureStdout();
  // The index modulo 4 walks through the requests, so the two modes take turns and each request
  // follows one of the other mode.
  for (int i = 0; i < 50; i++) {
    Outcome r = Greedy(*e, modes[i % 4], reqs[i % 4], kMax);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.text, want[i % 4]) << "request " << i;
    // Cells left behind by finished requests would push the position up over 50 rounds, so it may
    // not exceed the bound measured above.
    EXPECT_LE(e->IdleMaxPositions()[0], high) << "request " << i;
    // True for i = 3, 10, 17, 24, 31, 38 and 45, so seven uncached requests are mixed in.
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
  // After the clearing, text-explain comes first and gets sequence 0, and the toolbar mode gets 1.
  // A count of one means the prefix survived all later requests.
  EXPECT_EQ(count("Prefix Cache INIT success: mode=text-explain, seq=0,"), 1);
  EXPECT_EQ(count("Prefix Cache INIT success: mode=kr-floating-toolbar, seq=1,"), 1);
  EXPECT_EQ(count("Prefix Cache INIT"), 2);
  // There is one copy for each of the 50 cached requests; the seven uncached ones add none.
  EXPECT_EQ(count("🔄 Prefix Copied"), 50);
}

TEST(PrefixCache, SystemPromptOnlyRendersWholeConversation) {
  auto e = Open(testmodels::Never());
  ASSERT_TRUE(e);
  // With a system message alone nothing is left to follow a cached prefix, yet the request must
  // still give an answer up to its budget.
  Outcome r = Greedy(*e, "text-explain", {{"system", "Only a system prompt."}}, 4);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.text.ends_with("[LIMIT_REACHED]")) << r.text;
}

// A sink that blocks its first OnToken until released.
class GateSink : public testkit::RecordingSink {
 public:
  // The inner block gives up the lock before the piece is recorded. While a sink waits the mutex
  // is free as well, so other sinks can start and the test can look at the counter.
  void OnToken(std::string_view piece) override {
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (!started_) {
        started_ = true;
        (*running_)++;
        cv_->notify_all();
        // The condition is the flag and not the wake-up itself, so a release that comes before the
        // first token is not lost.
        cv_->wait(lk, [&] { return released_; });
      }
    }
    RecordingSink::OnToken(piece);
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    released_ = true;
    // The test thread and the blocked sinks wait on the same condition variable, so waking just
    // one waiter could pick the wrong one.
    cv_->notify_all();
  }
  bool Started() {
    std::lock_guard<std::mutex> lk(mu_);
    return started_;
  }
  // One mutex serves all sinks because they share the counter and the condition variable, and
  // threads waiting together on one condition variable must use the same mutex.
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
    // Two tokens are fewer than the budget of 5, so each answer ends with its script and is "ab"
    // without a notice.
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
  // Which three callers got a worker is up to the scheduler, so the test looks for one that has
  // started. Releasing a caller that still waits for a worker would free nothing.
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
    // The counter is never lowered, so 4 means that the last caller has started and not that four
    // run at once.
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return running == 4; }));
  }
  // Releasing a sink twice does no harm, as it just sets the flag again. All must be released
  // before the joins, or a blocked thread would never end.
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
    // Waiting until the sink is blocked in its first token makes sure that the worker is in use
    // when Free is called.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return running == 1; }));
  }
  e->Free();  // frees the idle worker; the busy one and the model stay until it returns
  sink.Release();
  t.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(sink.Text(), "ok");
  testkit::RecordingSink after;
  llama_sampler* s = llama_sampler_init_greedy();
  // After Free a new request must come back with an error.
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
  // The squares add up to 1 within rounding, so the 128 values form a vector of unit length.
  EXPECT_NEAR(sum, 1.0, 1e-4);
}

TEST(Engine, LogsTheModelAndEveryMetadataEntry) {
  testkit::TempDir dir;
  auto path = (dir / "log.jsonl").string();
  auto before = base::DefaultLogger();
  base::SetDefaultLogger(std::make_shared<base::Logger>(std::fopen(path.c_str(), "w"), true));
  auto e = Open(testmodels::Never());
  // The old logger is put back before the assertion, so a failed open cannot leave later tests
  // writing into this file.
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
  // The keys are compared as a list, so their order in the record counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "model_path", "model_description", "model_size",
                                            "has_encoder", "has_decoder", "is_recurrent", "is_hybrid",
                                            "Model_Metadata_entries"}));
  EXPECT_EQ(head["model_path"], testmodels::Never());
  EXPECT_EQ(head["has_decoder"], true);
  int n = head["Model_Metadata_entries"].get<int>();
  // One record for the model and one for each metadata entry: any further log line while opening
  // would fail this.
  ASSERT_EQ(int(recs.size()), 1 + n);
  char key[128];
  for (int i = 0; i < n; i++) {
    // The record at place 1 + i must hold the key the model has at index i, so the entries are
    // logged in the order of the model.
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
  // Three workers give three messages, one for each failed attempt to load the projector, and
  // opening still succeeds.
  EXPECT_EQ(lines, 3);
  Outcome r = Greedy(*e, "default", kAsk, 3);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.text.ends_with("[LIMIT_REACHED]")) << r.text;
}

}  // namespace
}  // namespace engine
