/*
 * Lets a test drive HTTP routes end to end without starting the whole program. A test puts
 * capabilities into ToolApp, registers routes through the callback given to Served, and sends
 * requests with the clients Served hands out. A route that calls RunWebCall gets the named
 * capability run on its own thread, with the output going to the sink. Served does not own what
 * the callback captures by reference, so those objects must outlive it.
 */
#pragma once
// Test helpers for the tool endpoints: an application object whose web calls
// run real capabilities, and a real server on a free loopback port.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "capabilities/capability.h"
#include "core/interfaces/app.h"
#include "web/http/http.h"
#include "web/http/router.h"
#include "web/http/server.h"
#include "web/middleware/middleware.h"
#include "testkit/testkit.h"

namespace audiotest {

// There is no model behind this object: LLM returns null with an error, and CallCap and the stop
// calls do nothing.
class ToolApp : public core::App {
 public:
  ToolApp() : logger_(std::make_shared<base::Logger>(stderr, false)) {}
  // Capabilities RunWebCall runs, by name; owned by the test.
  std::map<std::string, capabilities::Capability*> caps;

  void CallCap(const std::string&, core::Payload, int32_t, std::shared_ptr<core::TokenSink>) override {}
  void RunWebCall(const std::string& name, core::Payload payload, int32_t max_tokens, core::TokenSink* sink,
                 const core::WebCaller& caller) override {
    // Stored before the lookup, so a test can check the caller's key even when the capability is
    // unknown.
    last_key = caller.key;
    auto it = caps.find(name);
    // An unknown name still ends with OnDone after the error, so a sink waiting for the end is
    // released.
    if (it == caps.end()) {
      sink->OnError(base::Error::New("unknown cap: " + name));
      sink->OnDone();
      return;
    }
    capabilities::CapContext cc;
    cc.Payload = std::move(payload);
    cc.MaxToken = max_tokens;
    it->second->Run(cc, sink);
  }
  std::string Dir() override { return dir_path; }
  void ToggleDeveloper() override { modex = !modex; }
  std::pair<core::CoreLLM*, base::Error> LLM() override { return {nullptr, base::Error::New("no model")}; }
  std::shared_ptr<base::Logger> Logger() override { return logger_; }
  core::DeveloperSwitch Developer() override { return {modex}; }
  int32_t MaxOutput() override { return 198000; }
  void StopGen() override {}
  void StopWebCall(const core::WebCaller&) override {}
  std::string Version() override { return "6.2.2"; }

  testkit::TempDir dir;
  // Initialised from `dir`, so it must stay declared after it.
  std::string dir_path = dir.str();  // the application directory; a test may move it
  std::atomic<bool> modex{false};
  std::string last_key;

 private:
  std::shared_ptr<base::Logger> logger_;
};

// Serves what `build` registers (under the client-address middleware) on
// 127.0.0.1:<free port> until destroyed.
class Served {
 public:
  explicit Served(const http::Router::Fn& build) {
    router_.Use([](http::Handler next) { return middleware::RealAddr(std::move(next)); });
    build(router_);
    server_ = std::make_unique<http::Server>(router_.RootPtr());
    auto err = server_->Listen("127.0.0.1:0");
    EXPECT_FALSE(err) << err.message();
    thread_ = std::thread([this] { server_->Serve(); });
    // Any HTTP reply ends the wait, even a 404, because the result tests true once a response
    // arrives. The pauses alone add up to 5 seconds (500 times 10 ms).
    for (int i = 0; i < 500; i++) {
      httplib::Client c("127.0.0.1", server_->Port());
      c.set_connection_timeout(0, 200000);
      if (c.Get("/__ping")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "server did not start";
  }
  ~Served() {
    // Stop comes first so that Serve can return; joining before it would block, and destroying a
    // thread still joinable would end the process.
    server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  std::unique_ptr<httplib::Client> Client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
    c->set_read_timeout(120, 0);
    c->set_write_timeout(120, 0);
    return c;
  }
  int Port() const { return server_->Port(); }

 private:
  // Declared before the server that uses its root, so it is destroyed after it.
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace audiotest
