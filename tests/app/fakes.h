#pragma once
// Stand-ins for the engine and a capability, for dispatch tests.
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/app.h"
#include "capabilities/capability.h"
#include "engine/model/local_ai.h"

namespace apptest {

class FakeLLM : public engine::LocalAI {
 public:
  explicit FakeLLM(int* freed) : freed_(freed) {}
  llama_sampler* BuildGenStyle(const core::SamplerSettings&) override { return nullptr; }
  std::string DESC() override { return "fake 1B Q8_0"; }
  base::Error Embed(const std::string&, std::vector<float>*) override { return {}; }
  base::Error GenerateX(const base::Context&, const core::Mode&, const std::vector<std::string>&,
                        const std::vector<core::ChatMessage>&, core::TokenSink*, int32_t, llama_sampler*) override {
    return {};
  }
  void Free() override { ++*freed_; }

 private:
  int* freed_;
};

// What the gate capability saw; calls are named by the payload's "id".
class Probe {
 public:
  void Start(const std::string& id, const base::Context& ctx);
  void End(const std::string& id);
  // Blocks the run `id` until Release(id) (at most 60 s).
  void Hold(const std::string& id);
  void Release(const std::string& id);
  // Wait (bounded) until the event ("start:<id>", "end:<id>") was seen, or
  // until `n` runs are inside Run at once.
  bool WaitFor(const std::string& event, int seconds = 30);
  bool WaitRunning(int n, int seconds = 30);

  std::vector<std::string> Events();
  bool Started(const std::string& id);
  bool Ended(const std::string& id);
  base::Context Ctx(const std::string& id);
  int Running();
  int MaxRunning();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::map<std::string, base::Context> ctx_;
  std::set<std::string> released_;
  int running_ = 0, max_running_ = 0;
};

// Emits the prefix, then (unless its context is already cancelled) a token with
// its id, holds while the payload says "hold", and ends with OnDone. A payload
// with "throw" throws after the prefix.
class GateCap : public capabilities::Capability {
 public:
  GateCap(std::string name, Probe* probe, int* closed = nullptr) : name_(std::move(name)), probe_(probe), closed_(closed) {}
  base::Error Close() override {
    if (closed_) ++*closed_;
    return {};
  }
  core::Payload InputSchema() override { return core::Payload::object(); }
  std::string Name() override { return name_; }
  base::Error Run(const capabilities::CapContext& cc, core::TokenSink* sink) override;

 private:
  std::string name_;
  Probe* probe_;
  int* closed_;
};

}  // namespace apptest
