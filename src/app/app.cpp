/*
 * Runs generation calls on one loaded model, from start-up to shutdown. Desktop calls go through a
 * queue to a single consumer thread, and each new one cancels the one before. Web calls run on
 * their caller's thread; the first call of a client key waits for a semaphore slot, and a newer
 * question takes the key over. mu_ guards the cancellation state of both kinds, stopMu_ the flags
 * that end the two background threads. The setters belong before SetUp, which starts those threads
 * and loads the model; Close cancels the calls, stops the threads and then frees the model.
 */
#include "app/app.h"

#include "app/dirs.h"
#include "app/keep_awake.h"
#include "app/logging.h"
#include "engine/model/rpc_devices.h"

namespace app {

namespace {

// How long shutdown waits for a running desktop call to notice its cancellation.
constexpr auto kConsumerStopWait = std::chrono::seconds(10);

// Built on the background context, so no other call's cancellation reaches it.
core::CancelPair NewPair() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  return core::CancelPair{ctx, cancel};
}

// A pair that was never filled has no cancel function, as with deskCurrent_ before the first
// desktop call.
void Cancel(const core::CancelPair& pair) {
  if (pair.cancel) pair.cancel();
}

// OnDone follows the error, so a refused call still reports its end to the sink.
void Refuse(core::TokenSink* sink, const base::Error& err) {
  sink->OnError(err);
  sink->OnDone();
}

}  // namespace

// Logging comes first because the App takes the logger; if that fails, `out` is left untouched.
base::Error App::NewApp(bool debug, std::shared_ptr<core::Storage> db, uint8_t limit, const std::string& dir,
                        std::unique_ptr<App>* out) {
  std::shared_ptr<base::Logger> log;
  if (auto e = SetupLogging(debug, dir, db.get(), &log)) return e;
  base::SetDefaultLogger(log);
  out->reset(new App(debug, std::move(db), limit, dir, std::move(log)));
  return {};
}

App::App(bool debug, std::shared_ptr<core::Storage> db, uint8_t limit, std::string dir,
         std::shared_ptr<base::Logger> log)
    : db_(std::move(db)),
      debug_(debug),
      dir_(std::move(dir)),
      sema_(limit),
      nwa_(limit),
      log_(std::move(log)),
      exe_("/proc/self/exe") {}

// Covers an App destroyed without Close: destroying a std::thread that is still joinable would
// terminate the program. After Close neither thread is joinable.
App::~App() { stopWorkers(); }

void App::SetUI(std::shared_ptr<core::UI> ui) { ui_ = std::move(ui); }
void App::SetModelLoader(ModelLoader loader) { loader_ = std::move(loader); }
void App::SetExecutablePath(std::string exe) { exe_ = std::move(exe); }

void App::SetHousekeeping(std::chrono::milliseconds every, std::chrono::seconds max_age) {
  housekeepingEvery_ = every;
  dropMaxAge_ = max_age;
}

// A UI failure returns before a thread exists. A model that fails to load is no error here: the
// reason stays in errLoadLLM_, the program starts, and calls are refused while llm_ is null.
base::Error App::SetUp() {
  if (ui_)
    if (auto e = ui_->SetUp()) return base::Wrap("app.ui.SetUp() : %w", e);
  consumer_ = std::thread(&App::consume, this);
  loadMF();
  if (errLoadLLM_) base::Outln("加载LLM发生异常：" + errLoadLLM_.message() + " ");
  housekeeper_ = std::thread(&App::HousekeepingLoop, this);
  return {};
}

base::Error App::Run() {
  preventSleep();
  if (ui_) ui_->Run();
  return {};
}

base::Error App::Close() {
  // The atomic exchange lets one caller through, so a repeated Close does nothing.
  if (closed_.exchange(true)) return {};
  base::Outln("========CLOSE APP=========");
  if (sleepCancel_) {
    sleepCancel_();
    sleepCancel_ = nullptr;
  }
  if (ui_) ui_->Destroy();
  // Running calls must let go of the engine before it is freed.
  stopWorkers();
  if (llm_) llm_->Free();
  if (auto* speech = find("audio_extract")) speech->Close();
  return {};
}

// Cancels first, so that a running desktop call can end within the wait below.
void App::stopWorkers() {
  {
    std::lock_guard lk(mu_);
    Cancel(deskCurrent_);
    for (auto& [key, call] : webACurrent_) Cancel(call.pair);
  }
  sema_.Close();
  predictQueue_.Close();
  {
    // Setting the flag under stopMu_ keeps the housekeeper from missing the wake-up between
    // testing it and going to sleep. The lock must be gone before the join, because the loop takes
    // it again after a sweep.
    std::lock_guard lk(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (housekeeper_.joinable()) housekeeper_.join();
  if (consumer_.joinable()) {
    // std::thread has no join with a time limit, so the wait is on consumerDone_, which consume
    // sets as it leaves.
    std::unique_lock lk(stopMu_);
    bool done = stopCv_.wait_for(lk, kConsumerStopWait, [&] { return consumerDone_; });
    lk.unlock();
    if (done) {
      consumer_.join();
    } else {
      log_->Error("desktop call still running at shutdown");
      consumer_.detach();
    }
  }
}

// Failure is only logged: sleepCancel_ then stays empty and Close has nothing to release.
void App::preventSleep() {
  std::function<base::Error()> release;
  if (auto e = AcquireIdleInhibitor(&release)) {
    log_->Warn("keep-awake lock unavailable", {{"error", e}});
    base::Outln("failed to acquire release============================");
    return;
  }
  sleepCancel_ = std::move(release);
}

base::Error App::zaruLibPath(std::string* lib_dir, std::string* speech_dir) {
  return LibPathsFor(exe_, debug_, lib_dir, speech_dir);
}

// Each early return leaves llm_ null and the reason in errLoadLLM_.
void App::loadMF() {
  std::string lib, speech;
  if (auto e = zaruLibPath(&lib, &speech)) {
    log_->Error("failed loadMF LIB PATH", {{"error", e}});
    errLoadLLM_ = base::Wrap("LoadMF LIB PATH : %v", e);
    return;
  }
  core::ModelFile mf = db_->StoredModel();
  mf.RPC = engine::RpcServersForRun(db_->RpcServers());
  if (mf.GGUF.empty()) {
    errLoadLLM_ = base::Error::New(kErrNoModelPath);
    return;
  }
  LoadedModel loaded;
  base::Error e = loader_ ? loader_(mf, lib, speech, debug_, &loaded) : base::Error::New("no model loader installed");
  // A loader that reports success but hands over no model counts as failed, so a null model never
  // gets past this point.
  if (!e && !loaded.llm) e = base::Error::New("the loader returned no model");
  if (e) {
    log_->Error("ai.New()", {{"error", e}});
    errLoadLLM_ = base::Wrap(" ai.New() : %v", e);
    return;
  }
  llm_ = std::move(loaded.llm);
  errLoadLLM_ = {};
  // capList_ owns the capabilities and caps_ only points at them by name, so the pointer is taken
  // before the move empties `c`.
  for (auto& c : loaded.caps) {
    caps_[c->Name()] = c.get();
    capList_.push_back(std::move(c));
  }
}

capabilities::Capability* App::find(const std::string& name) {
  auto it = caps_.find(name);
  return it == caps_.end() ? nullptr : it->second;
}

void App::consume() {
  while (auto op = predictQueue_.Pop()) {
    // One faulty run must not take the desktop queue down with it.
    try {
      (*op)();
    } catch (const std::exception& ex) {
      log_->Error("desktop call failed", {{"error", std::string(ex.what())}});
    } catch (...) {
      log_->Error("desktop call failed", {{"error", "unknown exception"}});
    }
  }
  {
    std::lock_guard lk(stopMu_);
    consumerDone_ = true;
  }
  stopCv_.notify_all();
}

// wait_for returns the predicate: false after a full interval, which starts a sweep, true once
// stopping_ is set, which ends the loop. The first sweep thus comes one interval after start. The
// lock is released meanwhile so that stopWorkers can set the flag.
void App::HousekeepingLoop() {
  std::unique_lock lk(stopMu_);
  while (!stopCv_.wait_for(lk, housekeepingEvery_, [&] { return stopping_; })) {
    lk.unlock();
    cleanExpiredFiles();
    lk.lock();
  }
}

void App::cleanExpiredFiles() { CleanExpiredFiles(dir_, std::chrono::system_clock::now(), dropMaxAge_, *log_); }

// Returns once the call is queued; refusals reach the sink directly on the caller's thread.
void App::CallCap(const std::string& name, core::Payload payload, int32_t max_tokens, std::shared_ptr<core::TokenSink> sink) {
  if (!llm_) return Refuse(sink.get(), base::Error::New(kErrNoModel));
  capabilities::Capability* cap = find(name);
  if (!cap) return Refuse(sink.get(), base::Error::New("unknown cap: " + name));
  base::Context ctx = base::Context::Background();
  {
    // The context is copied under the lock because a later call may replace deskCurrent_ before
    // this one is popped. With A running and B queued, a new C cancels B, which still gets its
    // turn but with a cancelled context.
    std::lock_guard lk(mu_);
    Cancel(deskCurrent_);
    deskCurrent_ = NewPair();
    ctx = deskCurrent_.context;
  }
  // The closure outlives this function, so it holds its own payload, context and share of the
  // sink.
  predictQueue_.Push([cap, payload = std::move(payload), max_tokens, sink = std::move(sink), ctx]() {
    capabilities::CapContext cc{ctx, payload, max_tokens};
    cap->Run(cc, sink.get());
  });
}

// Needs mu_ held. A stop made at 12:03 covers questions asked at 12:03 or before, not one from
// 12:04.
bool App::stoppedSince(const core::WebCaller& caller) const {
  auto it = webStopped_.find(caller.key);
  return it != webStopped_.end() && it->second >= caller.asked;
}

namespace {

// The context of a call that is over before it starts: a newer question of
// its client is already running.
base::Context Superseded() {
  core::CancelPair pair = NewPair();
  Cancel(pair);
  return pair.context;
}

}  // namespace

// Needs mu_ held. Makes this call the current one of its key and cancels the previous, unless that
// one was asked later.
void App::claimKey(KeyCall& call, const core::WebCaller& caller, base::Context* ctx, uint64_t* serial) {
  // Serial 0 marks an entry just created by the map. A question from 12:03 arriving after one from
  // 12:05 loses; at equal times the later arrival wins. The loser's serial stays 0, so its endWP
  // leaves the winner's entry alone.
  if (call.serial != 0 && call.asked > caller.asked) {
    *ctx = Superseded();
    return;
  }
  Cancel(call.pair);
  call = {NewPair(), *serial = ++webSerial_, caller.asked};
  // The stop may have arrived before the call did; the call is then registered but begins
  // cancelled.
  if (stoppedSince(caller)) Cancel(call.pair);
  *ctx = call.pair.context;
}

// A key that already has a call is taken over at once, without a second slot. Otherwise mu_ is
// released before Acquire, since running calls need it in endWP to finish and free their slots.
base::Error App::currentWP(const core::WebCaller& caller, base::Context* ctx, bool* took_slot, uint64_t* serial) {
  {
    std::lock_guard lk(mu_);
    auto it = webACurrent_.find(caller.key);
    if (it != webACurrent_.end()) {
      *took_slot = false;
      claimKey(it->second, caller, ctx, serial);
      return {};
    }
  }
  if (auto e = sema_.Acquire()) return e;
  std::lock_guard lk(mu_);
  *took_slot = true;
  // another first call of this key may have got in while we waited
  claimKey(webACurrent_[caller.key], caller, ctx, serial);
  return {};
}

// The serial tells calls of one key apart: when B has replaced A, A's end finds B's serial and
// keeps the entry.
void App::endWP(const std::string& page_key, uint64_t serial) {
  std::lock_guard lk(mu_);
  auto it = webACurrent_.find(page_key);
  if (it != webACurrent_.end() && it->second.serial == serial) webACurrent_.erase(it);
}

void App::RunWebCall(const std::string& name, core::Payload payload, int32_t max_tokens, core::TokenSink* sink,
                    const core::WebCaller& caller) {
  if (!llm_) return Refuse(sink, base::Error::New(kErrNoModel));
  capabilities::Capability* cap = find(name);
  if (!cap) return Refuse(sink, base::Error::New("unknown cap: " + name));
  base::Context ctx = base::Context::Background();
  bool took_slot = false;
  uint64_t serial = 0;
  // On failure this returns before the guard exists, as there is neither an entry nor a slot to
  // give back.
  if (auto e = currentWP(caller, &ctx, &took_slot, &serial))
    return Refuse(sink, base::Wrap("获取执行失败: %v", base::Wrap("acquire sem failed: %w", e)));
  // A destructor does the clean-up so that it also happens when Run throws. `sema` is null for a
  // call that took over a key, because it holds no slot.
  struct CallGuard {
    App* app;
    Semaphore* sema;
    const std::string& key;
    uint64_t serial;
    ~CallGuard() {
      app->endWP(key, serial);
      if (sema) sema->Release();
    }
  } guard{this, took_slot ? &sema_ : nullptr, caller.key, serial};
  // a child context, so a client that hangs up stops its own call and never a newer one of its key
  auto [run_ctx, stop] = base::WithCancel(ctx);
  // Handed over before Run, which blocks this thread until the generation ends.
  sink->SetStop(stop);
  capabilities::CapContext cc{run_ctx, std::move(payload), max_tokens};
  cap->Run(cc, sink);
}

// Cancelling the latest pair is enough, as CallCap has already cancelled the earlier ones.
void App::StopGen() {
  std::lock_guard lk(mu_);
  Cancel(deskCurrent_);
}

void App::StopWebCall(const core::WebCaller& stop) {
  std::lock_guard lk(mu_);
  // A stop also ends a call that is on its way (its upload still being read,
  // or its generation not yet begun), so it is remembered; old marks go.
  std::erase_if(webStopped_, [&](const auto& kv) { return stop.asked - kv.second > std::chrono::hours(1); });
  // A new mark starts at the default time, and max keeps the latest stop, so one that arrives late
  // cannot move it back.
  auto& mark = webStopped_[stop.key];
  mark = std::max(mark, stop.asked);
  // A call asked after the stop goes on. A cancelled entry stays in the map until its own endWP
  // removes it.
  auto it = webACurrent_.find(stop.key);
  if (it != webACurrent_.end() && it->second.asked <= stop.asked) Cancel(it->second.pair);
}

}  // namespace app
