/*
 * Drives app::App through its desktop and web entry points with a fake model and checks which
 * calls run, wait or are cancelled. Start builds the app on a fresh store, with a loader whose
 * capabilities report to probe_; through it a test holds, releases and inspects a call by its id.
 * CallCap queues its work and returns, while RunWebCall blocks until the call is over, so held web
 * calls get threads of their own. Start comes first in each test, and held calls must be released
 * before their threads are joined.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/app.h"
#include "core/store/db.h"
#include "fakes.h"
#include "testkit/testkit.h"

namespace apptest {
namespace {

using testkit::RecordingSink;

// With hold set, the gate keeps the call running until probe_.Release(id). Cancelling marks the
// call's context but does not end a held call.
core::Payload Call(const std::string& id, bool hold = false) { return core::Payload{{"id", id}, {"hold", hold}}; }

class DispatchTest : public ::testing::Test {
 protected:
  // `model`: whether a model path is stored (the fake loader then succeeds).
  void Start(bool model = true, base::Error load_error = {},
             std::chrono::milliseconds housekeeping = app::kHousekeepingEvery) {
    std::filesystem::create_directories(dir_ / "cache");
    std::unique_ptr<store::DB> db;
    ASSERT_FALSE(store::NewDB((dir_ / "config.toml").string(), &db));
    if (model) ASSERT_FALSE(db->NoteModel({"/models/fake.gguf", "", "/models/w.bin"}));
    ASSERT_FALSE(app::App::NewApp(false, std::move(db), 3, (dir_ / "cache").string(), &app_));
    // The app keeps this loader beyond the call to Start, so load_error is copied into it, while
    // the fixture's members are reached through this.
    app_->SetModelLoader([this, load_error](const core::ModelFile& paths, const std::string&, const std::string&, bool,
                                            app::LoadedModel* out) {
      loaded_paths_ = paths;
      if (load_error) return load_error;
      out->llm = std::make_unique<FakeLLM>(&freed_);
      out->caps.push_back(std::make_unique<GateCap>("gate", &probe_));
      // The counter lets a test see that Close also closes this capability.
      out->caps.push_back(std::make_unique<GateCap>("audio_extract", &probe_, &speech_closed_));
      return base::Error();
    });
    app_->SetHousekeeping(housekeeping, app::kDropMaxAge);
    // Comes last, because the loader and the housekeeping interval have to be in place before the
    // set-up uses them.
    ASSERT_FALSE(app_->SetUp());
  }

  void TearDown() override {
    // Frees held calls even when a test stops early at a failed ASSERT. A test that holds a new id
    // has to add it here, or the join below can block for good.
    for (const char* id : {"a", "b", "c", "d", "k1", "k2", "k3", "k4", "x"}) probe_.Release(id);
    for (auto& t : threads_) t.join();
    // Closed here and not left to the destructor: probe_ and the counters are declared after app_,
    // so they are destroyed before it, while the fakes were given pointers to them.
    if (app_) app_->Close();
  }

  // A web call on its own thread, as a request task would make it.
  std::shared_ptr<RecordingSink> Web(const std::string& id, const std::string& key, bool hold) {
    auto sink = std::make_shared<RecordingSink>();
    // The thread shares ownership of the sink, so the sink stays alive when the test ignores the
    // result or returns early.
    threads_.emplace_back([this, sink, id, key, hold] { app_->RunWebCall("gate", Call(id, hold), 100, sink.get(), {key}); });
    return sink;
  }

  testkit::TempDir dir_;
  std::unique_ptr<app::App> app_;
  Probe probe_;
  int freed_ = 0, speech_closed_ = 0;
  core::ModelFile loaded_paths_;
  std::vector<std::thread> threads_;
};

// What a sink sees when no model is loaded: an error and the end, without a prefix.
const std::vector<std::string> kNoModel = {"error:未检测到模型，请先配置模型", "done"};

TEST_F(DispatchTest, WithoutAStoredPathEveryCallReportsNoModel) {
  Start(false);
  auto [llm, err] = app_->LLM();
  EXPECT_EQ(llm, nullptr);
  EXPECT_EQ(err.message(), "模型文件路径为空，请前往配置页面进行配置");
  auto desk = std::make_shared<RecordingSink>();
  app_->CallCap("gate", Call("a"), 100, desk);
  RecordingSink web;
  app_->RunWebCall("ask_anything", Call("b"), 100, &web, {"127.0.0.1"});
  // Read without waiting: the refusal reaches even the desktop sink before CallCap returns.
  EXPECT_EQ(desk->Events(), kNoModel);
  EXPECT_EQ(web.Events(), kNoModel);
  EXPECT_FALSE(core::HYMT(*app_));
}

TEST_F(DispatchTest, ALoadFailureIsKeptAndLogged) {
  Start(true, base::Error::New("bad magic"));
  // LLM() puts " ai.New() : " before the loader's text, whereas the log entry below holds the bare
  // "bad magic".
  EXPECT_EQ(app_->LLM().second.message(), " ai.New() : bad magic");
  EXPECT_EQ(loaded_paths_.GGUF, "/models/fake.gguf");
  auto desk = std::make_shared<RecordingSink>();
  app_->CallCap("gate", Call("a"), 100, desk);
  EXPECT_EQ(desk->Events(), kNoModel);
  std::string log = testkit::ReadFile(dir_ / "cache" / "zaru.log.log");
  EXPECT_NE(log.find(R"x("level":"ERROR","msg":"ai.New()","error":"bad magic")x"), std::string::npos) << log;
}

TEST_F(DispatchTest, UnknownCapabilityIsRefusedWithoutTouchingTheRunningCall) {
  Start();
  // Held, so that a wrong cancel or a wrongly queued call would show while it runs.
  app_->CallCap("gate", Call("a", true), 100, std::make_shared<RecordingSink>());
  ASSERT_TRUE(probe_.WaitFor("start:a"));
  auto foo = std::make_shared<RecordingSink>();
  app_->CallCap("foo", Call("f"), 100, foo);
  RecordingSink web_foo;
  app_->RunWebCall("foo", Call("g"), 100, &web_foo, {"k"});
  EXPECT_EQ(foo->Events(), (std::vector<std::string>{"error:unknown cap: foo", "done"}));
  EXPECT_EQ(web_foo.Events(), (std::vector<std::string>{"error:unknown cap: foo", "done"}));
  EXPECT_FALSE(probe_.Ctx("a").Cancelled());
  // The running call has already left the queue, so 0 means that neither unknown call was queued.
  EXPECT_EQ(app_->PredictQueue()->Len(), 0u);
}

TEST_F(DispatchTest, ANewDesktopCallCancelsThePreviousAndRunsAfterIt) {
  Start();
  auto a = std::make_shared<RecordingSink>();
  auto b = std::make_shared<RecordingSink>();
  app_->CallCap("gate", Call("a", true), 100, a);
  ASSERT_TRUE(probe_.WaitFor("start:a"));
  app_->CallCap("gate", Call("b"), 100, b);
  EXPECT_TRUE(probe_.Ctx("a").Cancelled());  // before CallCap returned
  // Cancelling is not enough to let b in: a is still held, and the queue runs one call at a time.
  EXPECT_FALSE(probe_.Started("b"));
  probe_.Release("a");
  ASSERT_TRUE(b->WaitDone());
  EXPECT_EQ(probe_.Events(), (std::vector<std::string>{"start:a", "end:a", "start:b", "end:b"}));
  // A call cancelled after its start still delivers its token and its end here, because the gate
  // finishes normally once released.
  EXPECT_EQ(a->Events(), (std::vector<std::string>{"prefix", "token:a", "done"}));
  EXPECT_EQ(b->Events(), (std::vector<std::string>{"prefix", "token:b", "done"}));
}

TEST_F(DispatchTest, ASupersededQueuedCallStillReachesItsSinkButGeneratesNothing) {
  Start();
  auto a = std::make_shared<RecordingSink>();
  auto b = std::make_shared<RecordingSink>();
  auto c = std::make_shared<RecordingSink>();
  app_->CallCap("gate", Call("a", true), 100, a);
  ASSERT_TRUE(probe_.WaitFor("start:a"));
  app_->CallCap("gate", Call("b"), 100, b);
  app_->CallCap("gate", Call("c"), 100, c);
  // Only b and c count, as a is already running. Queuing c cancels b, so b later gets its prefix
  // and its end but no token.
  EXPECT_EQ(app_->PredictQueue()->Len(), 2u);
  probe_.Release("a");
  ASSERT_TRUE(c->WaitDone());
  EXPECT_EQ(b->Events(), (std::vector<std::string>{"prefix", "done"}));
  EXPECT_EQ(c->Events(), (std::vector<std::string>{"prefix", "token:c", "done"}));
  EXPECT_EQ(probe_.MaxRunning(), 1);
}

TEST_F(DispatchTest, AFaultyDesktopRunDoesNotStopTheQueue) {
  Start();
  // This payload makes the run itself fail. The next call must still reach its end, so the fault
  // may not take the queue down with it.
  app_->CallCap("gate", core::Payload{{"id", "t"}, {"throw", true}}, 100, std::make_shared<RecordingSink>());
  auto next = std::make_shared<RecordingSink>();
  app_->CallCap("gate", Call("x"), 100, next);
  EXPECT_TRUE(next->WaitDone());
}

TEST_F(DispatchTest, AtMostThreeNewPageKeysRunAtOnce) {
  Start();
  for (const char* k : {"k1", "k2", "k3", "k4"}) Web(k, std::string("10.0.0.") + k, true);
  ASSERT_TRUE(probe_.WaitRunning(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // give a wrongly admitted fourth time to show
  EXPECT_EQ(probe_.Running(), 3);
  std::string waiting;
  // The threads start in no fixed order, so the one left waiting has to be found out.
  for (const char* k : {"k1", "k2", "k3", "k4"})
    if (!probe_.Started(k)) waiting = k;
  ASSERT_FALSE(waiting.empty());
  // Any running call will do: k1, unless k1 is the one that waits, then k2.
  std::string first = waiting == "k1" ? "k2" : "k1";
  probe_.Release(first);
  // The end of one call frees its slot for the waiting one. The maximum of 3 below shows that the
  // fourth did not start too early.
  EXPECT_TRUE(probe_.WaitFor("start:" + waiting));
  EXPECT_EQ(probe_.MaxRunning(), 3);
}

TEST_F(DispatchTest, ASecondCallOfAKnownKeyCancelsTheFirstAndTakesNoSlot) {
  Start();
  auto k1 = Web("k1", "10.0.0.1", true);
  Web("k2", "10.0.0.2", true);
  Web("k3", "10.0.0.3", true);
  ASSERT_TRUE(probe_.WaitRunning(3));
  // Every slot is taken, yet the known key runs at once.
  RecordingSink again;
  // Made on the test's own thread: if it needed a slot it would block here, because the three held
  // calls are released only later.
  app_->RunWebCall("gate", Call("x"), 100, &again, {"10.0.0.1"});
  EXPECT_EQ(again.Events(), (std::vector<std::string>{"prefix", "token:x", "done"}));
  EXPECT_TRUE(probe_.Ctx("k1").Cancelled());
  EXPECT_FALSE(probe_.Ctx("k2").Cancelled());
  // The first call ends normally on its own task.
  EXPECT_FALSE(probe_.Ended("k1"));
  probe_.Release("k1");
  EXPECT_TRUE(k1->WaitDone());
  EXPECT_EQ(k1->Events(), (std::vector<std::string>{"prefix", "token:k1", "done"}));
}

// A key is forgotten when its call ends: its next call is a first call again
// and waits for a slot like any other (an API call's one-off key leaves
// nothing behind).
TEST_F(DispatchTest, AKeyWhoseCallEndedTakesASlotAgain) {
  Start();
  RecordingSink once;
  // Returns only when the call is over, so the key is already forgotten when the next calls take
  // the slots.
  app_->RunWebCall("gate", Call("a"), 100, &once, {"10.0.0.1"});
  EXPECT_EQ(once.Events().back(), "done");
  Web("k2", "10.0.0.2", true);
  Web("k3", "10.0.0.3", true);
  Web("k4", "10.0.0.4", true);
  ASSERT_TRUE(probe_.WaitRunning(3));
  // Same key as the finished call. If the key were still known, this call would run at once in
  // spite of the three held ones.
  auto again = Web("b", "10.0.0.1", false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // give a wrongly admitted call time to show
  EXPECT_FALSE(probe_.Started("b"));
  probe_.Release("k2");
  EXPECT_TRUE(again->WaitDone());
  EXPECT_EQ(probe_.MaxRunning(), 3);
}

// A web sink whose reader can go away: it is handed a stop for its own run.
class HangUpSink : public RecordingSink {
 public:
  void SetStop(base::CancelFunc stop) override { stop_ = std::move(stop); }
  // Valid only once the run has handed over its stop; the tests wait for the start event first.
  void HangUp() { stop_(); }

 private:
  base::CancelFunc stop_;
};

TEST_F(DispatchTest, AClientThatHangsUpStopsOnlyItsOwnRun) {
  Start();
  auto first = std::make_shared<HangUpSink>();
  auto second = std::make_shared<HangUpSink>();
  threads_.emplace_back([&] { app_->RunWebCall("gate", Call("a", true), 100, first.get(), {"10.0.0.1"}); });
  ASSERT_TRUE(probe_.WaitFor("start:a"));
  threads_.emplace_back([&] { app_->RunWebCall("gate", Call("b", true), 100, second.get(), {"10.0.0.1"}); });
  ASSERT_TRUE(probe_.WaitFor("start:b"));
  // Both calls have the same key and b has replaced a. The stop given to a must end a's run only,
  // not the one the key now stands for.
  first->HangUp();  // the superseded client leaves late
  EXPECT_FALSE(probe_.Ctx("b").Cancelled());
  second->HangUp();
  EXPECT_TRUE(probe_.Ctx("b").Cancelled());
  probe_.Release("a");
  probe_.Release("b");
  EXPECT_TRUE(second->WaitDone());
}

// A page's stop can overtake its own question: the question's request was
// read, its generation not yet begun. The stop ends it all the same, and the
// call before it; what was asked after the stop runs, even when the stop is
// served later than that question is.
TEST_F(DispatchTest, AStopEndsTheCallsAskedBeforeItAndNoneAskedAfter) {
  Start();
  using std::chrono::seconds;
  // Made-up times around t let the order of asking differ from the order of calling. The stop is
  // stamped 10 s: b, asked at 5 s, gets no token although it is called after the stop, while c,
  // asked at 20 s, runs.
  auto t = std::chrono::steady_clock::now();
  auto running = Web("a", "10.0.0.1", true);
  ASSERT_TRUE(probe_.WaitFor("start:a"));
  app_->StopWebCall({"10.0.0.1", t + seconds(10)});
  EXPECT_TRUE(probe_.Ctx("a").Cancelled());
  RecordingSink overtaken, later, other;
  app_->RunWebCall("gate", Call("b"), 100, &overtaken, {"10.0.0.1", t + seconds(5)});
  EXPECT_EQ(overtaken.Events(), (std::vector<std::string>{"prefix", "done"}));
  app_->RunWebCall("gate", Call("c"), 100, &later, {"10.0.0.1", t + seconds(20)});
  EXPECT_EQ(later.Events(), (std::vector<std::string>{"prefix", "token:c", "done"}));
  // Also asked before the stop at 10 s, but a stop counts only for its own key.
  app_->RunWebCall("gate", Call("d"), 100, &other, {"10.0.0.2", t + seconds(5)});  // another client
  EXPECT_EQ(other.Events(), (std::vector<std::string>{"prefix", "token:d", "done"}));

  auto asked_late = std::make_shared<RecordingSink>();
  // Held, so that the stop below arrives while x is running. x was asked at 30 s and the stop is
  // stamped 25 s, so x must go on.
  threads_.emplace_back([this, asked_late, t] {
    app_->RunWebCall("gate", Call("x", true), 100, asked_late.get(), {"10.0.0.1", t + std::chrono::seconds(30)});
  });
  ASSERT_TRUE(probe_.WaitFor("start:x"));
  app_->StopWebCall({"10.0.0.1", t + seconds(25)});  // sent before x was asked, served after
  EXPECT_FALSE(probe_.Ctx("x").Cancelled());
  probe_.Release("a");
  probe_.Release("x");
  EXPECT_TRUE(running->WaitDone());
  EXPECT_TRUE(asked_late->WaitDone());
}

// Requests of one client can reach their generation out of order (an
// upload takes longer to read than the question after it): the one asked
// last is the one that runs.
TEST_F(DispatchTest, AnOlderQuestionThatStartsLateNeverEndsANewerOne) {
  Start();
  using std::chrono::seconds;
  auto t = std::chrono::steady_clock::now();
  auto newer = std::make_shared<RecordingSink>();
  threads_.emplace_back([this, newer, t] {
    app_->RunWebCall("gate", Call("b", true), 100, newer.get(), {"10.0.0.1", t + seconds(20)});
  });
  ASSERT_TRUE(probe_.WaitFor("start:b"));
  RecordingSink older;
  // Called while b runs but stamped 10 s against b's 20 s, so this is the older question: it ends
  // without a token and b is not cancelled.
  app_->RunWebCall("gate", Call("a"), 100, &older, {"10.0.0.1", t + seconds(10)});
  EXPECT_EQ(older.Events(), (std::vector<std::string>{"prefix", "done"}));
  EXPECT_FALSE(probe_.Ctx("b").Cancelled());
  probe_.Release("b");
  EXPECT_TRUE(newer->WaitDone());
  EXPECT_EQ(newer->Events(), (std::vector<std::string>{"prefix", "token:b", "done"}));
}

TEST_F(DispatchTest, StopOperationsAndSmallAccessors) {
  Start();
  // Neither stop has anything to end; both must return without effect.
  app_->StopGen();                  // no desktop call yet
  app_->StopWebCall({"never.seen"});    // unknown key
  auto k1 = Web("k1", "10.0.0.1", true);
  ASSERT_TRUE(probe_.WaitFor("start:k1"));
  // A stop for another key must leave k1 running.
  app_->StopWebCall({"10.0.0.9"});
  EXPECT_FALSE(probe_.Ctx("k1").Cancelled());
  app_->StopWebCall({"10.0.0.1"});
  EXPECT_TRUE(probe_.Ctx("k1").Cancelled());

  // k1 is cancelled but still held, so this start also shows that a desktop call does not wait for
  // a running web call.
  app_->CallCap("gate", Call("a", true), 100, std::make_shared<RecordingSink>());
  ASSERT_TRUE(probe_.WaitFor("start:a"));
  app_->StopGen();
  EXPECT_TRUE(probe_.Ctx("a").Cancelled());

  // Fixed values of the app: changing one of them there means changing it here.
  EXPECT_EQ(app_->MaxOutput(), 198000);
  EXPECT_EQ(app_->Version(), "6.2.2");
  EXPECT_EQ(app_->PredictQueue()->Cap(), 100u);
  app_->ToggleDeveloper();
  EXPECT_TRUE(app_->Developer().on);
  app_->ToggleDeveloper();
  EXPECT_FALSE(app_->Developer().on);
  EXPECT_EQ(app_->Dir(), (dir_ / "cache").string());
  EXPECT_EQ(loaded_paths_.WHISPER, "/models/w.bin");
}

TEST_F(DispatchTest, CloseFreesTheEngineAndTheSpeechCapability) {
  Start();
  auto k1 = Web("k1", "10.0.0.1", true);
  ASSERT_TRUE(probe_.WaitFor("start:k1"));
  // k1 is still held here, so Close has to cancel it and come back before it is released.
  app_->Close();
  EXPECT_TRUE(probe_.Ctx("k1").Cancelled());
  EXPECT_EQ(freed_, 1);
  EXPECT_EQ(speech_closed_, 1);
  // A new key after shutdown cannot take a slot.
  probe_.Release("k1");
  RecordingSink late;
  app_->RunWebCall("gate", Call("y"), 100, &late, {"10.0.0.7"});
  // Shutdown reaches the sink as an ordinary error followed by the end, so a late caller does not
  // hang while waiting for a slot.
  EXPECT_EQ(late.Events(),
            (std::vector<std::string>{"error:获取执行失败: acquire sem failed: the application is shutting down", "done"}));
  app_->Close();  // once only
  EXPECT_EQ(freed_, 1);
}

TEST_F(DispatchTest, HousekeepingRunsPeriodicallyAfterSetUp) {
  // No model is needed; the 50 ms interval replaces the default so that a round comes soon.
  Start(false, {}, std::chrono::milliseconds(50));
  auto drop = dir_ / "cache" / "x__vtf__.bin";
  // Written after the set-up, so a clean-up at start cannot be what removes it.
  testkit::WriteFile(drop, "x");
  // Set back by an hour, because housekeeping goes by the age of a file and this one has just been
  // written.
  std::filesystem::last_write_time(drop, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  // Gives up after 600 pauses of 50 ms, about 30 seconds, and ends as soon as the file is gone.
  for (int i = 0; i < 600 && std::filesystem::exists(drop); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(std::filesystem::exists(drop));
}

}  // namespace
}  // namespace apptest
