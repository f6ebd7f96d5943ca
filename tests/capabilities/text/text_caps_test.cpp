// The text capabilities on the real engine with the tiny models. A thin
// wrapper around the engine records what each run asked of it.
#include <gtest/gtest.h>

#include <mutex>

#include "capabilities/frame.h"
#include "capabilities/registry.h"
#include "capabilities/sampler_rows.h"
#include "capabilities/text_caps.h"
#include "engine/model/engine.h"
#include "models/test_models.h"
#include "testkit/testkit.h"

namespace capabilities {
namespace {

// Engines are costly to open, so they are shared between tests: the first call for a pair of model
// and projector opens one, and later calls return the same pointer. The static map owns them until
// the process ends, so callers must not delete the result.
engine::Engine* Load(const std::string& path, const std::string& mmproj = "") {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<engine::Engine>> engines;
  // The lock is held during Open as well, so two callers asking for the same pair cannot both load
  // it.
  std::lock_guard<std::mutex> lk(mu);
  // A reference to the map slot lets Open fill the cache directly. A slot that is still null is
  // tried again by the next call.
  auto& e = engines[path + "|" + mmproj];
  if (!e) {
    auto err =
        engine::Engine::Open(path, std::string(ZARU_STAGE_DIR) + "/lib/zaru/llamacpp", mmproj, engine::Options{1, 2}, &e);
    EXPECT_FALSE(err) << err.message();
  }
  return e.get();
}

// Forwards to the engine and remembers the last call's arguments.
class Recorder : public core::CoreLLM {
 public:
  // A given description replaces the engine's own, so a test can make the plain model look like
  // another one without loading it.
  explicit Recorder(core::CoreLLM* real, std::string desc = "") : real_(real), desc_(std::move(desc)) {}
  llama_sampler* BuildGenStyle(const core::SamplerSettings& s) override {
    settings = s;
    return real_->BuildGenStyle(s);
  }
  std::string DESC() override { return desc_.empty() ? real_->DESC() : desc_; }
  base::Error Embed(const std::string& t, std::vector<float>* out) override { return real_->Embed(t, out); }
  base::Error GenerateX(const base::Context& ctx, const core::Mode& m, const std::vector<std::string>& imgs,
                        const std::vector<core::ChatMessage>& msgs, core::TokenSink* sink, int32_t max,
                        llama_sampler* smpl) override {
    // The arguments are copied because the references need not outlive the call. Each call
    // overwrites the previous one, and `calls` tells whether there was a call at all.
    calls++;
    mode = m;
    images = imgs;
    messages = msgs;
    return real_->GenerateX(ctx, m, imgs, msgs, sink, max, smpl);
  }
  int calls = 0;
  core::SamplerSettings settings;
  std::string mode;
  std::vector<std::string> images;
  std::vector<core::ChatMessage> messages;

 private:
  // Borrowed from the cache in Load and not deleted here.
  core::CoreLLM* real_;
  std::string desc_;
};

// Meant for payloads that pass validation. A rejected payload returns its error from Run as well,
// which would fail the check below; a failed generation shows up among the events instead.
std::vector<std::string> RunCap(Capability& cap, const core::Payload& payload, int32_t max = 4,
                                const base::Context& ctx = base::Context::Background()) {
  testkit::RecordingSink sink("▷ ");
  CapContext cc{ctx, payload, max};
  EXPECT_FALSE(cap.Run(cc, &sink)) << "runs report through the sink only";
  return sink.Events();
}

TEST(TextCaps, ValidationOrderAndMessages) {
  Recorder model(Load(testmodels::Never()));
  AskAnythingCab ask(&model);
  AskZeroCab zero(&model);
  TextExplainCab explain(&model);
  TextTranslateCab translate(&model);
  ToolBarCab toolbar(&model);
  // The rows for `ask` break one parameter at a time and keep the rest valid, so each message can
  // be tied to its cause. A history of plain strings is refused like a history that is no list.
  struct Case {
    Capability* cap;
    core::Payload payload;
    std::string error;
  } cases[] = {
      {&explain, core::Payload::object(), "missing 'text' parameter"},
      {&ask, {{"history", core::Payload::array()}, {"images", core::Payload::array()}}, "missing 'question' parameter"},
      {&ask, {{"question", "q"}, {"images", core::Payload::array()}}, "missing history"},
      {&ask, {{"question", "q"}, {"history", "not a list"}, {"images", core::Payload::array()}}, "history must be an array"},
      {&ask, {{"question", "q"}, {"history", core::Payload::array()}}, "missing images"},
      {&ask, {{"question", "q"}, {"history", core::Payload::array()}, {"images", "/tmp/a.png"}}, "images must be an array"},
      {&zero, {{"question", "q"}, {"history", {"a", "b"}}}, "history must be an array"},
      {&zero, {{"question", "q"}}, "missing history"},
      {&translate, {{"source", "hello"}}, "missing 'target' parameter"},
      {&translate, {{"target", "English"}}, "missing 'source' parameter"},
      {&toolbar, {{"text", "abc"}}, "missing 'text' parameter"},
      {&toolbar, {{"way", "ft-polish"}}, "missing 'text' parameter"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    testkit::RecordingSink sink("▷ ");
    // Run is called directly because RunCap expects no returned error. The same text must come
    // back as the result and reach the sink, followed by "done".
    auto err = c.cap->Run(CapContext{base::Context::Background(), c.payload, 4}, &sink);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(sink.Events(), (std::vector<std::string>{"error:" + c.error, "done"}));
  }
  // No rejected payload got as far as the engine.
  EXPECT_EQ(model.calls, 0);
}

TEST(TextCaps, AskAnythingStreamsAfterItsPrefix) {
  Recorder model(Load(testmodels::Never()));
  AskAnythingCab ask(&model);
  // The entries mix upper-case and lower-case keys on purpose, since both spellings must be read.
  core::Payload history = {{{"Role", "user"}, {"Content", "h1"}},
                     {{"role", "assistant"}, {"content", "h2"}},
                     {{"Role", "user"}, {"Content", "h3"}}};
  auto ev = RunCap(ask, {{"question", "hi"}, {"history", history}, {"images", core::Payload::array()}});
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev[0], "prefix");
  EXPECT_EQ(ev[1], "token:▷ ");
  // Reaching the limit of 4 tokens is reported as a token of its own just before "done".
  EXPECT_EQ(ev[ev.size() - 2], "token:[LIMIT_REACHED]");
  EXPECT_EQ(ev.back(), "done");
  EXPECT_EQ(model.mode, "text-ask-anything");
  EXPECT_TRUE(model.images.empty());
  // Three history entries plus the question make four. Index 1 proves that the lower-case keys
  // were read, and index 3 that the question comes last.
  ASSERT_EQ(model.messages.size(), 4u);
  EXPECT_EQ(model.messages[1].Content, "h2");
  EXPECT_EQ(model.messages[3].Content, "hi");
  EXPECT_EQ(model.settings.top_k, 45);
  EXPECT_FLOAT_EQ(model.settings.temp, 0.77f);
}

TEST(TextCaps, ImagesSwitchModeAndFailuresReachTheSink) {
  Recorder model(Load(testmodels::Never()));  // no projector
  AskAnythingCab ask(&model);
  auto ev = RunCap(ask, {{"question", "what is it?"}, {"history", core::Payload::array()}, {"images", {"/nope/a.png"}}});
  // With no images the mode was "text-ask-anything"; a non-empty image list changes it to
  // "default".
  EXPECT_EQ(model.mode, "default");
  EXPECT_EQ(model.images, std::vector<std::string>{"/nope/a.png"});
  // The image path does not exist either, yet the error is about the projector, so that check
  // comes first. The prefix was already sent and stays in the stream.
  EXPECT_EQ(ev, (std::vector<std::string>{"prefix", "token:▷ ", "error:media mmproj未加载，无法处理图片，请确认mmproj文件路径。",
                                          "done"}));

  testkit::TempDir dir;
  auto png = (dir / "photo.png").string();
  testmodels::WriteTinyPNG(png);
  // The projector path is part of the cache key, so this is a second engine beside the one without
  // a projector.
  Recorder seeing(Load(testmodels::Never(), testmodels::Projector()));
  AskAnythingCab ask2(&seeing);
  ev = RunCap(ask2, {{"question", "what is it?"}, {"history", core::Payload::array()}, {"images", {png}}});
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev[ev.size() - 2], "token:[LIMIT_REACHED]");
  EXPECT_EQ(ev.back(), "done");
}

TEST(TextCaps, ModesBuildersAndSamplerRows) {
  engine::Engine* plain = Load(testmodels::Never());
  engine::Engine* hunyuan = Load(testmodels::Hunyuan());
  // Each row ties a capability and payload to the mode, the start of the last message and the
  // sampler's top_k. For translation the model's description decides: a Hunyuan one gives
  // "default" with top_k 20, the plain one gives "text-translate" with 18. The row that overrides
  // `desc` on the plain engine shows that the text of the description is enough. For the tool bar,
  // `way` is matched by case, so "FT-POLISH" and the number 7 both fall back to summarizing.
  struct Case {
    core::CoreLLM* real;
    std::string desc;  // overrides the model's description when set
    std::string cap;
    core::Payload payload;
    std::string mode, last_message_start;
    int top_k;
  } cases[] = {
      {plain, "", "text_explain", {{"text", 5}}, "text-explain", "Interpret the following text in depth:\n\n", 30},
      {plain, "", "ask_zero", {{"question", "q"}, {"history", core::Payload::array()}}, "default", "q", 45},
      {hunyuan, "", "text_translate", {{"source", "你好世界"}, {"target", "English"}}, "default",
       "将以下文本翻译为英语，", 20},
      {plain, "HunYuan-MT-7B Q4_K_M", "text_translate", {{"source", "hello"}, {"target", "Chinese"}}, "default",
       "Translate the following segment into Chinese,", 20},
      {plain, "", "text_translate", {{"source", "hello"}, {"target", "Chinese"}}, "text-translate",
       "Your Task:\nInput: Translate the following segment into Simplified Chinese,", 18},
      {plain, "", "kr_tool_bar", {{"text", "t"}, {"way", "ft-polish"}}, "kr-floating-toolbar", "[task: polish]", 40},
      {plain, "", "kr_tool_bar", {{"text", "t"}, {"way", "FT-POLISH"}}, "kr-floating-toolbar", "[task: summarize]", 40},
      {plain, "", "kr_tool_bar", {{"text", "t"}, {"way", 7}}, "kr-floating-toolbar", "[task: summarize]", 40},
      {plain, "", "kr_tool_bar", {{"text", "t"}, {"way", "ft-key-points"}}, "kr-floating-toolbar",
       "[task: key points]", 30},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.cap + " " + c.payload.dump());
    Recorder model(c.real, c.desc);
    // A new registry per row binds the capabilities to this row's Recorder. It owns them, so `cap`
    // is valid just as long as `reg` lives.
    auto reg = NewRegistry(&model, "", "");
    Capability* cap = nullptr;
    for (auto& r : reg)
      if (r->Name() == c.cap) cap = r.get();
    // A misspelt name in a row stops the test here instead of dereferencing null.
    ASSERT_NE(cap, nullptr);
    auto ev = RunCap(*cap, c.payload);
    // Three is the minimum because the model may produce no text; the prefix pair and "done" must
    // be there regardless.
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev[0], "prefix");
    EXPECT_EQ(ev[1], "token:▷ ");
    EXPECT_EQ(ev.back(), "done");
    EXPECT_EQ(model.mode, c.mode);
    ASSERT_FALSE(model.messages.empty());
    EXPECT_TRUE(model.messages.back().Content.starts_with(c.last_message_start)) << model.messages.back().Content;
    EXPECT_EQ(model.settings.top_k, c.top_k);
  }
}

TEST(TextCaps, OnDoneLastOnEveryWayOut) {
  Recorder model(Load(testmodels::Never()));
  TextExplainCab explain(&model);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the run starts: the prefix is still sent, but there is no model token, no
  // limit marker and no error.
  cancel();
  EXPECT_EQ(RunCap(explain, {{"text", "x"}}, 10, ctx), (std::vector<std::string>{"prefix", "token:▷ ", "done"}));

  // a fault in the sink during generation becomes the engine's error
  struct Throwing : testkit::RecordingSink {
    using RecordingSink::RecordingSink;
    void OnToken(std::string_view p) override {
      // The prefix is let through so that the exception is thrown from inside the generation,
      // where the engine turns it into an error.
      if (p != "▷ ") throw std::runtime_error("sink broke");
      RecordingSink::OnToken(p);
    }
  } throwing("▷ ");
  EXPECT_FALSE(explain.Run(CapContext{base::Context::Background(), {{"text", "x"}}, 5}, &throwing));
  EXPECT_EQ(throwing.Events(), (std::vector<std::string>{"prefix", "token:▷ ", "error:generate panic : sink broke", "done"}));

  // a fault outside the engine still ends with OnDone
  struct BadPrefix : testkit::RecordingSink {
    // This throws before generation starts, so the exception leaves Run. No error event is sent,
    // yet "done" must still arrive.
    std::string SPrefix() override { throw std::runtime_error("no prefix"); }
  } bad;
  EXPECT_THROW(explain.Run(CapContext{base::Context::Background(), {{"text", "x"}}, 5}, &bad), std::runtime_error);
  EXPECT_EQ(bad.Events(), std::vector<std::string>{"done"});
}

TEST(Framework, RegistryOrder) {
  Recorder model(Load(testmodels::Never()));
  std::vector<std::string> names;
  for (auto& c : NewRegistry(&model, "", "")) names.push_back(c->Name());
  // The order is part of the expectation, so adding or moving a capability means changing this
  // list too.
  EXPECT_EQ(names, (std::vector<std::string>{"image_describe", "image_extract", "text_translate", "text_explain",
                                             "ask_anything", "pdf_extract", "pdf_question", "kr_tool_bar", "ask_zero",
                                             "audio_extract", "chat_completion"}));
}

TEST(Framework, SchemaSamplerRowsAndDisplayNames) {
  Recorder model(Load(testmodels::Never()));
  AskAnythingCab ask(&model);
  // Both sides are compared as parsed JSON, so the line breaks and indentation of the literal do
  // not matter.
  EXPECT_EQ(ask.InputSchema(),
            core::Payload::parse(R"({"question":{"type":"string","description":"提问的内容"},
                               "images":{"type":"array","description":"图片路径列表","items":{"type":"string"}},
                               "history":{"type":"array","description":"历史消息列表","items":{"type":"ARRAY"}}})"));
  auto ocr = SamplerFor("ocr");
  EXPECT_EQ(ocr.top_k, 20);
  EXPECT_FLOAT_EQ(ocr.xtc_probability, 0.0f);
  EXPECT_FLOAT_EQ(ocr.penalty_repeat, 1.0f);  // kept from the baseline
  auto polish = SamplerFor("ft-polish");
  EXPECT_EQ(polish.top_k, 40);
  EXPECT_FLOAT_EQ(polish.typ_p, 0.93f);
  // An unknown name is not an error and gets settings with a temperature of 0.8.
  EXPECT_FLOAT_EQ(SamplerFor("anything else").temp, 0.8f);

  // The folder is dropped first and the name is then cut at the cache marker. A name without the
  // marker stays whole, and one that starts with it becomes empty.
  EXPECT_EQ(DisplayName("/cache/photo.pngzaru__cache__123.png"), "photo.png");
  EXPECT_EQ(DisplayName("/home/u/scan.jpg"), "scan.jpg");
  EXPECT_EQ(DisplayName("/cache/zaru__cache__9.png"), "");
}

}  // namespace
}  // namespace capabilities
