// chat_completion over a scripted model: where stop strings cut a stream of
// pieces, how the finish is told, and the request's sampler values as the
// engine receives them.
#include <gtest/gtest.h>

#include "capabilities/chat_completion.h"
#include "engine/model/usage.h"
#include "llama.h"
#include "web/openai/request.h"
#include "testkit/testkit.h"

namespace oaitest {
namespace {

// Emits `pieces` one by one, stopping when cancelled, then reports usage.
class ScriptedModel : public core::CoreLLM {
 public:
  std::vector<std::string> pieces;
  // Handed on in the usage report; the tests set it for the rows that expect "length" as the
  // finish reason.
  bool limit = false;
  core::SamplerSettings settings;
  std::string mode;
  std::vector<std::string> images;
  std::vector<core::ChatMessage> messages;

  // Keeps the settings for the test to inspect. The sampler returned is a real one, but GenerateX
  // takes its tokens from the script and ignores it.
  llama_sampler* BuildGenStyle(const core::SamplerSettings& s) override {
    settings = s;
    return llama_sampler_init_greedy();
  }
  std::string DESC() override { return "scripted"; }
  base::Error Embed(const std::string&, std::vector<float>*) override { return {}; }
  base::Error GenerateX(const base::Context& ctx, const core::Mode& m, const std::vector<std::string>& imgs,
                        const std::vector<core::ChatMessage>& msgs, core::TokenSink* sink, int32_t,
                        llama_sampler*) override {
    mode = m;
    images = imgs;
    messages = msgs;
    int n = 0;
    for (const auto& p : pieces) {
      // Checked before a piece is emitted, so the piece that provokes the cancel is already
      // counted. With stop "o w" the third piece " wor" completes the match, n is 3 and "ld" is
      // not sent.
      if (ctx.Cancelled()) break;
      sink->OnToken(p);
      n++;
    }
    // Runs after an early break too, so a cut stream still has its counts. The fixed 7 is the
    // prompt count the tests look for; a sink that is no UsageSink gets no report.
    if (auto* u = dynamic_cast<engine::UsageSink*>(sink)) u->OnUsage({7, n, limit});
    return {};
  }
};

// Records what the capability sends instead of asserting on the spot. `done` is a counter, not a
// flag, so a second OnDone would show up as 2.
class FinishSink : public capabilities::ChatSink {
 public:
  void OnToken(std::string_view p) override { text += p; }
  void OnError(const base::Error& e) override { errors.push_back(e.message()); }
  void OnDone() override { done++; }
  std::string SPrefix() override { return "unused"; }
  void OnFinish(const capabilities::ChatFinish& f) override { finish = f; }
  std::string text;
  std::vector<std::string> errors;
  int done = 0;
  capabilities::ChatFinish finish;
};

core::Payload Payload(std::vector<std::string> stop) {
  return {{"messages", {{{"Role", "user"}, {"Content", "hi"}}}}, {"stop", stop}};
}

TEST(ChatCompletionCab, StopStringsCutWithoutShowingAnyPartOfThem) {
  struct Case {
    std::vector<std::string> pieces, stop;
    std::string text, reason;
    int completion;  // pieces the model got to emit
  };
  // Second row traced: after three pieces the text is "Hello wor" and "o w" begins at index 4,
  // which leaves "Hell". The "o" of "lo" therefore has to be held back until the next piece
  // decides whether it belongs to a stop string.
  const Case cases[] = {
      {{"Hel", "lo", " wor", "ld"}, {}, "Hello world", "stop", 4},
      {{"Hel", "lo", " wor", "ld"}, {"o w"}, "Hell", "stop", 3},       // across pieces
      {{"a", "b", "c", "d"}, {"bc"}, "a", "stop", 3},                  // "b" held, then dropped with the stop
      {{"x", "a", "b"}, {"abc"}, "xab", "length", 3},                  // a prefix that never completes is kept
      {{"one", "two"}, {"zz", "ne", "tw"}, "o", "stop", 1},            // the earliest of several
      {{"END at once"}, {"END"}, "", "stop", 1},
      {{"a", "", "b"}, {""}, "ab", "length", 3},                       // an empty stop string is ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.pieces) + " / " + testing::PrintToString(c.stop));
    ScriptedModel model;
    model.pieces = c.pieces;
    model.limit = c.reason == "length";
    capabilities::ChatCompletionCab cab(&model);
    FinishSink sink;
    // The background context is not cancelled from outside, so a script that ends early was
    // stopped from within the run.
    cab.Run({base::Context::Background(), Payload(c.stop), 100}, &sink);
    EXPECT_EQ(sink.text, c.text);
    EXPECT_TRUE(sink.errors.empty());
    EXPECT_EQ(sink.done, 1);
    EXPECT_EQ(sink.finish.reason, c.reason);
    // Counts pieces emitted, not pieces shown: "END at once" gives an empty text but still a count
    // of 1.
    EXPECT_EQ(sink.finish.completion_tokens, c.completion);
    EXPECT_EQ(sink.finish.prompt_tokens, 7);
  }
}

TEST(ChatCompletionCab, RequestValuesReachTheSamplerAndMessagesPassUnchanged) {
  openai::ChatRequest in;
  openai::BadField bad;
  ASSERT_TRUE(openai::ParseChatRequest(R"({"messages":[{"role":"developer","content":"rules"},
      {"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},
      {"role":"assistant","content":null}],
      "temperature":0.25,"top_p":0.5,"top_k":7,"min_p":0.2,"seed":42,
      "frequency_penalty":0.75,"presence_penalty":-0.5})", &in, &bad)) << bad.message;
  ScriptedModel model;
  capabilities::ChatCompletionCab cab(&model);
  FinishSink sink;
  cab.Run({base::Context::Background(),
           {{"messages", core::HistoryToJson(in.messages)}, {"sampler", in.sampler}, {"images", {"/x.png"}}}, 10},
          &sink);
  // The message after << is evaluated on failure alone, so errors[0] is not touched while the
  // vector is empty.
  EXPECT_TRUE(sink.errors.empty()) << sink.errors[0];
  EXPECT_FLOAT_EQ(model.settings.temp, 0.25f);
  EXPECT_FLOAT_EQ(model.settings.top_p, 0.5f);
  EXPECT_EQ(model.settings.top_k, 7);
  // 0.2 has no exact binary form, and the JSON number ends up as a float, so the comparison allows
  // for rounding.
  EXPECT_FLOAT_EQ(model.settings.min_p, 0.2f);
  EXPECT_EQ(model.settings.seed, 42u);
  EXPECT_FLOAT_EQ(model.settings.penalty_freq, 0.75f);
  EXPECT_FLOAT_EQ(model.settings.penalty_present, -0.5f);
  EXPECT_FLOAT_EQ(model.settings.penalty_repeat, core::SamplerSettings{}.penalty_repeat);  // baseline kept
  EXPECT_EQ(model.mode, "default");
  EXPECT_EQ(model.images, std::vector<std::string>{"/x.png"});
  // An ASSERT, since the lines below index the vector and must not run on a shorter one.
  ASSERT_EQ(model.messages.size(), 3u);
  // What the request's forms become by the time the model sees them: role "developer" arrives as
  // "system", two text parts are joined by a newline, and null content turns into an empty string.
  EXPECT_EQ(model.messages[0].Role, "system");
  EXPECT_EQ(model.messages[1].Content, "a\nb");
  EXPECT_EQ(model.messages[2].Content, "");

  // a call cancelled from outside reports it instead of a finish
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the run starts. This model's script is empty as well, so the outcome rests on
  // the context and not on when a piece arrives.
  cancel();
  FinishSink cancelled;
  cab.Run({ctx, Payload({}), 10}, &cancelled);
  EXPECT_EQ(cancelled.errors, std::vector<std::string>{capabilities::kChatCancelled});
  // Still the default value, which shows that no finish reason was delivered; OnDone comes once
  // all the same.
  EXPECT_EQ(cancelled.finish.reason, "");
  EXPECT_EQ(cancelled.done, 1);
}

}  // namespace
}  // namespace oaitest
