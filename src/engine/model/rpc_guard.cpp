/*
 * Wraps an Engine so that a call can return even when the work under it hangs on a broken RPC
 * connection. Embed and GenerateX take the engine from current(), run it through await() on a
 * detached thread and, if the connection broke, go through lost() and reload() to an error. A Run
 * shared by both threads carries the result and the sink. reload_mu_ is taken before mu_, and
 * keeping that order avoids a deadlock.
 */
#include "engine/model/rpc_guard.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include "core/base/log.h"
#include "engine/model/rpc_devices.h"
#include "engine/model/usage.h"

namespace engine {

// One call's meeting point with its caller. `sink` is null once the caller
// has gone, so a thread that wakes up late writes nowhere.
struct RpcGuardedAI::Run {
  // Guards all the fields below once the thread has started.
  std::mutex mu;
  std::condition_variable cv;
  core::TokenSink* sink = nullptr;
  bool done = false;
  base::Error err;
};

namespace {
using Run = RpcGuardedAI::Run;

// The abort hook raises a counter but wakes nobody, so the waiter has to look at it; a loss is
// noticed within about 50 ms.
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr auto kProbe = std::chrono::seconds(3);
constexpr const char* kNotLoaded = "the model is not loaded (reloading it without the lost RPC servers failed)";

// Passes each event on while holding the lock. await() needs the same lock to clear the sink, so a
// token being delivered is finished first and the caller's sink is never touched after the call
// was cut off.
class RunSink : public core::TokenSink {
 public:
  explicit RunSink(std::shared_ptr<Run> run) : run_(std::move(run)) {}
  void OnDone() override {
    std::lock_guard lk(run_->mu);
    if (run_->sink) run_->sink->OnDone();
  }
  void OnError(const base::Error& err) override {
    std::lock_guard lk(run_->mu);
    if (run_->sink) run_->sink->OnError(err);
  }
  void OnToken(std::string_view piece) override {
    std::lock_guard lk(run_->mu);
    if (run_->sink) run_->sink->OnToken(piece);
  }
  std::string SPrefix() override {
    std::lock_guard lk(run_->mu);
    return run_->sink ? run_->sink->SPrefix() : "";
  }

 protected:
  std::shared_ptr<Run> run_;
};

// For a caller's sink that takes the token counts (the generation treats such
// a sink differently, so only then is the stand-in one too).
class RunUsageSink : public RunSink, public UsageSink {
 public:
  using RunSink::RunSink;
  // The cast also gives null when the caller has gone, so this needs no check of its own.
  void OnUsage(const Usage& u) override {
    std::lock_guard lk(run_->mu);
    if (auto* usage = dynamic_cast<UsageSink*>(run_->sink)) usage->OnUsage(u);
  }
};

}  // namespace

base::Error OpenRpcGuarded(const std::string& model_path, const std::string& lib_dir, const std::string& mmproj_path,
                           const Options& opt, std::unique_ptr<LocalAI>* out) {
  std::unique_ptr<Engine> e;
  if (auto err = Engine::Open(model_path, lib_dir, mmproj_path, opt, &e)) return err;
  if (e->Devices().empty()) {
    *out = std::move(e);
    return {};
  }
  std::unique_ptr<RpcGuardedAI> g(new RpcGuardedAI());
  // Kept so that reload() can open the same model again with fewer servers.
  g->model_path_ = model_path;
  g->lib_dir_ = lib_dir;
  g->mmproj_path_ = mmproj_path;
  g->opt_ = opt;
  g->engine_ = std::move(e);
  *out = std::move(g);
  return {};
}

// The returned copy keeps the engine alive for the length of a call, even if reload() replaces it
// meanwhile.
std::shared_ptr<Engine> RpcGuardedAI::current() {
  std::lock_guard lk(mu_);
  return engine_;
}

llama_sampler* RpcGuardedAI::BuildGenStyle(const core::SamplerSettings& s) {
  auto e = current();
  return e ? e->BuildGenStyle(s) : nullptr;
}

std::string RpcGuardedAI::DESC() {
  auto e = current();
  return e ? e->DESC() : "";
}

std::vector<core::ModelDevice> RpcGuardedAI::Devices() {
  auto e = current();
  return e ? e->Devices() : std::vector<core::ModelDevice>{};
}

base::Error RpcGuardedAI::Embed(const std::string& text, std::vector<float>* out) {
  auto e = current();
  if (!e) return base::Error::New(kNotLoaded);
  auto run = std::make_shared<Run>();
  // Shared with the thread, which may outlive this call and must not write to the caller's vector;
  // *out is set only on success.
  auto vec = std::make_shared<std::vector<float>>();
  base::Error err;
  if (!await(run, [e, text, vec] { return e->Embed(text, vec.get()); }, &err)) return lost(e);
  if (!err) *out = *vec;
  return err;
}

bool RpcGuardedAI::await(const std::shared_ptr<Run>& run, std::function<base::Error()> work, base::Error* err) {
  // Read before the thread starts, so a break in its first moments still counts: with 2 here, a
  // change to 3 ends the wait.
  const uint64_t failures = RpcFailures();
  std::thread([run, work = std::move(work)] {
    base::Error e = work();
    std::lock_guard lk(run->mu);
    run->err = e;
    run->done = true;
    run->cv.notify_all();
  }).detach();
  std::unique_lock lk(run->mu);
  while (!run->done && RpcFailures() == failures) run->cv.wait_for(lk, kPoll);
  // If the work ended and a connection broke at about the same time, the finished result wins.
  if (!run->done) {
    run->sink = nullptr;  // the work is stuck on the lost server for good
    return false;
  }
  *err = run->err;
  return true;
}

base::Error RpcGuardedAI::lost(const std::shared_ptr<Engine>& failed) {
  // "x.cpp:12: Remote RPC server crashed" becomes "Remote RPC server crashed"; the colon before
  // the line number has no space after it and is not matched.
  std::string why = LastRpcFailure();
  // ggml's reason comes after "file:line: "
  if (size_t at = why.find(": "); at != std::string::npos) why = why.substr(at + 2);
  std::string left = reload(failed);
  return base::Error::New("RPC server connection lost during the generation: " + why +
                          "; the model is loaded again without " + left);
}

base::Error RpcGuardedAI::GenerateX(const base::Context& ctx, const core::Mode& mode,
                                    const std::vector<std::string>& images,
                                    const std::vector<core::ChatMessage>& messages, core::TokenSink* sink,
                                    int32_t max_tokens, llama_sampler* sampler) {
  auto e = current();
  if (!e) return base::Error::New(kNotLoaded);
  if (!sampler) return base::Error::New("no sampler");
  // the generation thread may outlive this call, so it works on copies
  llama_sampler* own = llama_sampler_clone(sampler);
  if (!own) return base::Error::New("the sampler cannot be copied for a generation over RPC");
  auto run = std::make_shared<Run>();
  run->sink = sink;
  // Tested here, while the caller's sink is certain to exist, and not on the thread.
  const bool counts = dynamic_cast<UsageSink*>(sink) != nullptr;
  base::Error err;
  bool finished = await(
      run,
      [run, e, ctx, mode, images, messages, max_tokens, own, counts] {
        RunSink plain(run);
        RunUsageSink counting(run);
        base::Error err = e->GenerateX(ctx, mode, images, messages, counts ? &counting : &plain, max_tokens, own);
        // Freed by the thread that uses it: after a lost connection that thread may still hold the
        // copy, so the caller must leave it alone.
        llama_sampler_free(own);
        return err;
      },
      &err);
  return finished ? err : lost(e);
}

std::string RpcGuardedAI::reload(const std::shared_ptr<Engine>& failed) {
  // Lets one reload run at a time. A second caller with the same failed engine waits here, then
  // finds engine_ changed and returns without loading again.
  std::lock_guard rl(reload_mu_);
  std::vector<std::string> keep;
  std::string left;
  {
    std::lock_guard lk(mu_);
    for (auto& s : lost_) left += (left.empty() ? "" : ",") + s;
    if (engine_ != failed || freed_) return left;  // another caller reloaded already
    // never freed: its buffers live on the lost server and freeing waits on it
    new std::shared_ptr<Engine>(engine_);
    // From here until the new load is in place, current() returns null and new calls fail with
    // kNotLoaded instead of using the broken engine.
    engine_.reset();
    std::vector<std::string> down, up;
    // With servers a, b and c where only b is silent, down is b and a and c are kept. If all three
    // answer, the swap below moves them all to down and none is kept. Probes run one after
    // another, so each silent server adds up to 3 seconds.
    for (const auto& s : opt_.rpc_servers) {
      if (lost_.count(s)) continue;
      (util::ProbeRpcServer(s, kProbe) ? down : up).push_back(s);
    }
    // a server that answers again still has its broken connection inside ggml
    if (down.empty()) down.swap(up);
    for (auto& s : down) lost_.insert(s);
    keep = up;
    left.clear();
    for (auto& s : lost_) left += (left.empty() ? "" : ",") + s;
  }
  auto log = base::DefaultLogger();
  log->Warn("reloading the model without lost RPC servers", {{"left_out", left}});
  // Loading happens without mu_, so other calls get their error at once and Free() is not held up.
  Options opt = opt_;
  opt.rpc_servers = keep;
  std::unique_ptr<Engine> fresh;
  if (auto err = Engine::Open(model_path_, lib_dir_, mmproj_path_, opt, &fresh)) {
    log->Error("reloading the model failed", {{"error", err}});
    return left;
  }
  std::lock_guard lk(mu_);
  // Free() may have run during the load and could not see this engine, so it has to be released
  // here.
  if (freed_) {
    fresh->Free();
    return left;
  }
  engine_ = std::move(fresh);
  return left;
}

// Setting freed_ under the lock stops a later reload from bringing the model back. The engine
// itself is freed outside the lock, and an abandoned one is no longer in engine_, so it is not
// waited on.
void RpcGuardedAI::Free() {
  std::shared_ptr<Engine> e;
  {
    std::lock_guard lk(mu_);
    freed_ = true;
    e = engine_;
  }
  if (e) e->Free();
}

}  // namespace engine
