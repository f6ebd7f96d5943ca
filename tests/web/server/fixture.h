#pragma once
// A real server on a free loopback port over a fake application object.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/interfaces/app.h"
#include "web/http/http.h"
#include "web/http/router.h"
#include "web/http/server.h"
#include "testkit/testkit.h"

namespace wuitest {

// The model as the web handlers see it: only DESC is used.
class FakeLLM : public core::CoreLLM {
 public:
  explicit FakeLLM(std::string desc) : desc_(std::move(desc)) {}
  llama_sampler* BuildGenStyle(const core::SamplerSettings&) override { return nullptr; }
  std::string DESC() override { return desc_; }
  base::Error Embed(const std::string&, std::vector<float>*) override { return {}; }
  base::Error GenerateX(const base::Context&, const core::Mode&, const std::vector<std::string>&,
                        const std::vector<core::ChatMessage>&, core::TokenSink*, int32_t, llama_sampler*) override {
    return {};
  }

 private:
  std::string desc_;
};

struct Call {
  std::string name;
  core::Payload payload;
  std::string page_key;
  int32_t max_tokens;
};

// RunWebCall emits the sink's prefix, then `tokens` pieces "t0", "t1", ...
// `delay_ms` apart, stopping early when a later call or StopWebCall with the
// same page key cancels it (then OnError "context canceled"); OnDone last.
class FakeApp : public core::App {
 public:
  FakeApp();
  void CallCap(const std::string&, core::Payload, int32_t, std::shared_ptr<core::TokenSink>) override {}
  void RunWebCall(const std::string& name, core::Payload payload, int32_t max_tokens, core::TokenSink* sink,
                 const core::WebCaller& caller) override;
  std::string Dir() override { return dir.str(); }
  void ToggleDeveloper() override {}
  std::pair<core::CoreLLM*, base::Error> LLM() override;
  std::shared_ptr<base::Logger> Logger() override { return logger; }
  core::DeveloperSwitch Developer() override { return {}; }
  int32_t MaxOutput() override { return 198000; }
  void StopGen() override {}
  void StopWebCall(const core::WebCaller& stop) override;
  std::string Version() override { return "6.2.2"; }

  std::vector<Call> Calls();
  int Running();

  testkit::TempDir dir;
  std::string log_path;
  std::shared_ptr<base::Logger> logger;
  std::unique_ptr<FakeLLM> llm;  // null: no model
  base::Error no_model = base::Error::New("模型文件路径为空，请前往配置页面进行配置");
  // Read when a call starts; set them through SetPace while calls may run.
  int tokens = 5;
  int delay_ms = 0;
  void SetPace(int n, int delay) {
    std::lock_guard lk(mu_);
    tokens = n;
    delay_ms = delay;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, std::pair<int, std::shared_ptr<std::atomic<bool>>>> slots_;
  int running_ = 0, next_id_ = 0;
};

// Serves `router` on 127.0.0.1:<free port> until destroyed.
class Served {
 public:
  explicit Served(std::shared_ptr<http::Mux> root, http::ServerTimeouts t = {});
  ~Served();
  int port() const { return server_.Port(); }
  std::unique_ptr<httplib::Client> Client() const;

 private:
  http::Server server_;
  std::thread thread_;
};

// The whole route tree of the web interface over a FakeApp, served.
struct Site {
  explicit Site(const char* model_desc = "qwen2 0.5B");
  httplib::Result Get(const std::string& path) { return served->Client()->Get(path); }
  std::unique_ptr<httplib::Client> Client() { return served->Client(); }
  FakeApp app;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<Served> served;
};

// A connected loopback socket to `port`, -1 when it cannot connect.
int Dial(int port);

// The last JSON record of a log file whose "msg" begins with `prefix`.
std::string LastLogLine(const std::string& path, const std::string& prefix);

}  // namespace wuitest
