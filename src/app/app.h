#pragma once
// The application object: owns the store, the user interface, the model and
// the capability registry, and is the only way the front ends start and stop
// capability calls.
//
// Desktop calls (CallCap) go through a queue of 100 slots to one consumer
// thread and run strictly one after another; a new desktop call cancels the
// previous one. Web calls (RunWebCall) run on the caller's thread; each page key
// has one cancellation pair, a new call of a key cancels the key's previous
// call, and a key's first call takes one of `limit` slots for its run (waiting
// for one when all are taken). A key is forgotten when its last call ends, so
// a key used once (an API call's) leaves nothing behind.
//
// Threads: NewApp/SetUI/SetUp/Run/Close on the main thread, in that order; the
// core::App operations from any thread once SetUp has returned.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/call_queue.h"
#include "app/housekeeping.h"
#include "capabilities/capability.h"
#include "core/interfaces/app.h"
#include "core/interfaces/storage.h"
#include "engine/model/local_ai.h"
#include "core/interfaces/model_files.h"

namespace app {

inline constexpr const char* kVersion = "6.2.2";
inline constexpr int32_t kMaxOutput = 198000;
inline constexpr size_t kQueueSlots = 100;

inline constexpr const char* kErrNoModel = "未检测到模型，请先配置模型";
inline constexpr const char* kErrNoModelPath = "模型文件路径为空，请前往配置页面进行配置";

// What loading a model yields: the engine and its capabilities, in registry order.
struct LoadedModel {
  std::unique_ptr<engine::LocalAI> llm;
  std::vector<std::unique_ptr<capabilities::Capability>> caps;
};
// Loads the model at paths.GGUF (with its projector) from `lib_dir` and builds
// the registry; the speech capability gets `speech_lib_dir` and paths.WHISPER.
// The error is the engine's own (loadMF wraps it).
using ModelLoader = std::function<base::Error(const core::ModelFile& paths, const std::string& lib_dir,
                                              const std::string& speech_lib_dir, bool debug, LoadedModel* out)>;
// The real loader: engine::LocalAI::New and capabilities::NewRegistry.
base::Error LoadEngine(const core::ModelFile& paths, const std::string& lib_dir, const std::string& speech_lib_dir,
                       bool debug, LoadedModel* out);

class App : public core::App {
 public:
  // Opens the log in `dir`, installs it as the default logger and builds the
  // object. Fails with the log's open error.
  static base::Error NewApp(bool debug, std::shared_ptr<core::Storage> db, uint8_t limit, const std::string& dir,
                            std::unique_ptr<App>* out);
  ~App() override;

  void SetUI(std::shared_ptr<core::UI> ui);
  // Before SetUp: how loadMF loads the model (main passes LoadEngine).
  void SetModelLoader(ModelLoader loader);
  // Before SetUp: the housekeeping period and the age at which drop files expire.
  void SetHousekeeping(std::chrono::milliseconds every, std::chrono::seconds max_age);
  // Before SetUp: where the executable lives (default: this process's).
  void SetExecutablePath(std::string exe);

  // The UI's set-up, the queue consumer, loadMF, housekeeping.
  base::Error SetUp();
  // Takes the keep-awake lock and runs the UI until it ends.
  base::Error Run();
  // Shutdown; always succeeds. Only the first call does anything.
  base::Error Close() override;

  // core::App
  void CallCap(const std::string& name, core::Payload payload, int32_t max_tokens, std::shared_ptr<core::TokenSink> sink) override;
  void RunWebCall(const std::string& name, core::Payload payload, int32_t max_tokens, core::TokenSink* sink,
                 const core::WebCaller& caller) override;
  std::string Dir() override { return dir_; }
  void ToggleDeveloper() override {
    bool v = developer_.load();
    while (!developer_.compare_exchange_weak(v, !v)) {
    }
  }
  std::pair<core::CoreLLM*, base::Error> LLM() override { return {llm_.get(), errLoadLLM_}; }
  std::shared_ptr<base::Logger> Logger() override { return log_; }
  core::DeveloperSwitch Developer() override { return core::DeveloperSwitch{developer_.load()}; }
  int32_t MaxOutput() override { return kMaxOutput; }
  core::OpQueue* PredictQueue() override { return &predictQueue_; }
  void StopGen() override;
  void StopWebCall(const core::WebCaller& stop) override;
  void OnUIThread(std::function<void()> job) override {
    if (ui_) return ui_->OnItsThread(std::move(job));
    job();
  }
  std::string Version() override { return kVersion; }
  std::shared_ptr<core::Storage> Store() override { return db_; }

  // One housekeeping scan (the loop runs it every period).
  void cleanExpiredFiles();
  // Library directories derived from the executable (or the debug base).
  base::Error zaruLibPath(std::string* lib_dir, std::string* speech_dir);

 private:
  App(bool debug, std::shared_ptr<core::Storage> db, uint8_t limit, std::string dir,
      std::shared_ptr<base::Logger> log);
  void loadMF();
  void preventSleep();
  void consume();
  void HousekeepingLoop();
  capabilities::Capability* find(const std::string& name);
  // The new cancellation pair of a web call; *took_slot tells whether it took
  // a slot of the web call limit.
  base::Error currentWP(const core::WebCaller& caller, base::Context* ctx, bool* took_slot, uint64_t* serial);
  // Whether the key was stopped after `caller` asked (mu_ held).
  bool stoppedSince(const core::WebCaller& caller) const;
  struct KeyCall;
  // Makes `caller` the key's current call, ending the one it supersedes;
  // when a newer call already is current, *ctx is a context already
  // cancelled and *serial stays 0 (mu_ held).
  void claimKey(KeyCall& call, const core::WebCaller& caller, base::Context* ctx, uint64_t* serial);
  // Forgets the key unless a newer call of it has come.
  void endWP(const std::string& page_key, uint64_t serial);
  void stopWorkers();

  std::shared_ptr<core::Storage> db_;
  std::shared_ptr<core::UI> ui_;
  bool debug_;
  std::string dir_;
  std::mutex mu_;  // guards deskCurrent_ and webACurrent_
  std::unique_ptr<engine::LocalAI> llm_;
  Semaphore sema_;
  CallQueue predictQueue_{kQueueSlots};
  uint8_t nwa_;
  std::vector<std::unique_ptr<capabilities::Capability>> capList_;  // registry order
  std::map<std::string, capabilities::Capability*> caps_;
  core::CancelPair deskCurrent_;
  std::function<base::Error()> sleepCancel_;
  struct KeyCall {
    core::CancelPair pair;
    uint64_t serial = 0;  // which call of the key made the pair
    std::chrono::steady_clock::time_point asked;
  };
  std::map<std::string, KeyCall> webACurrent_;
  // The last stop of each key: a call asked before it starts cancelled.
  std::map<std::string, std::chrono::steady_clock::time_point> webStopped_;
  uint64_t webSerial_ = 0;
  std::atomic<bool> developer_{false};
  std::shared_ptr<base::Logger> log_;
  base::Error errLoadLLM_;

  ModelLoader loader_;
  std::string exe_;
  std::chrono::milliseconds housekeepingEvery_ = kHousekeepingEvery;
  std::chrono::seconds dropMaxAge_ = kDropMaxAge;

  std::thread consumer_, housekeeper_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  bool consumerDone_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace app
