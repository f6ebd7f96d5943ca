#pragma once
// The application object as the front ends see it, and the small records it
// hands out. Implemented by app::App.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/log.h"
#include "core/interfaces/core_llm.h"
#include "core/interfaces/payload.h"
#include "core/interfaces/sink.h"
#include "core/interfaces/storage.h"

namespace core {

// A cancellation context and the operation that cancels it.
struct CancelPair {
  base::Context context = base::Context::Background();
  base::CancelFunc cancel;
};

// The developer switch.
struct DeveloperSwitch {
  bool on = false;
};

// A bounded FIFO of parameterless operations: the desktop call queue.
class OpQueue {
 public:
  virtual ~OpQueue() = default;
  // Appends `op`; blocks while the queue is full. Any thread.
  virtual void Push(std::function<void()> op) = 0;
  virtual size_t Len() = 0;
  virtual size_t Cap() = 0;
};

// The user interface object (the desktop window, or the web-only stand-in).
class UI {
 public:
  virtual ~UI() = default;
  virtual void Destroy() = 0;
  // Returns when the interface has ended (window closed, or termination signal).
  virtual void Run() = 0;
  virtual base::Error SetUp() = 0;
  // Runs `job` on the interface's own thread, at once when called there,
  // else once that thread gets to it (a window's toolkit may be touched
  // only there, also before its loop has started).
  virtual void OnItsThread(std::function<void()> job) { job(); }
};

// Whom a web call answers, or who stops. A newer call of the same key
// supersedes an older one; a stop of the key ends every call asked before the
// stop was, also one whose request is still being read or whose generation
// has not begun. Times are when the requests arrived, so a stop that is
// served late never ends a question asked after it.
struct WebCaller {
  std::string key;
  std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now();
};

class App {
 public:
  virtual ~App() = default;
  // Queues a desktop call and returns; the sink hears everything, OnDone last.
  virtual void CallCap(const std::string& name, Payload payload, int32_t max_tokens, std::shared_ptr<TokenSink> sink) = 0;
  // Runs a web call on the caller's thread and returns when it has ended.
  virtual void RunWebCall(const std::string& name, Payload payload, int32_t max_tokens, TokenSink* sink,
                         const WebCaller& caller) = 0;
  virtual std::string Dir() = 0;
  virtual void ToggleDeveloper() = 0;
  // The loaded model (null when none) and why none is loaded.
  virtual std::pair<CoreLLM*, base::Error> LLM() = 0;
  virtual std::shared_ptr<base::Logger> Logger() = 0;
  virtual DeveloperSwitch Developer() = 0;
  virtual int32_t MaxOutput() = 0;
  // The desktop call queue; null for an application without one.
  virtual OpQueue* PredictQueue() { return nullptr; }
  virtual void StopGen() = 0;
  virtual void StopWebCall(const WebCaller& stop) = 0;
  // Runs `job` where the user interface may be closed (UI::OnItsThread).
  virtual void OnUIThread(std::function<void()> job) { job(); }
  virtual std::string Version() = 0;
  // The settings store; null for an application without one.
  virtual std::shared_ptr<Storage> Store() { return nullptr; }
  // Shutdown (the process ends or restarts after it); a no-op by default.
  virtual base::Error Close() { return {}; }
};

// True when a model is loaded and its description names a Hunyuan model.
bool HYMT(App& app);

}  // namespace core
