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

#include "caps/capability.h"
#include "duck/app.h"
#include "eatx/http.h"
#include "eatx/router.h"
#include "eatx/server.h"
#include "mw/mw.h"
#include "testkit/testkit.h"

namespace audiotest {

class ToolApp : public duck::App {
 public:
  ToolApp() : logger_(std::make_shared<base::Logger>(stderr, false)) {}
  // Capabilities CallCapWP runs, by name; owned by the test.
  std::map<std::string, caps::Capability*> caps;

  void CallCap(const std::string&, duck::D, int32_t, std::shared_ptr<duck::SINK>) override {}
  void CallCapWP(const std::string& name, duck::D payload, int32_t max_tokens, duck::SINK* sink,
                 const std::string& page_key) override {
    last_key = page_key;
    auto it = caps.find(name);
    if (it == caps.end()) {
      sink->OnError(base::Error::New("unknown cap: " + name));
      sink->OnDone();
      return;
    }
    caps::CapContext cc;
    cc.Payload = std::move(payload);
    cc.MaxToken = max_tokens;
    it->second->Run(cc, sink);
  }
  std::string Dir() override { return dir_path; }
  void DirX() override { modex = !modex; }
  std::pair<duck::CoreLLM*, base::Error> LLM() override { return {nullptr, base::Error::New("no model")}; }
  std::shared_ptr<base::Logger> Logger() override { return logger_; }
  duck::MIX GetMIX() override { return {modex}; }
  int32_t MaxOutput() override { return 198000; }
  void StopGen() override {}
  void StopGenWP(const std::string&) override {}
  std::string Version() override { return "6.2.2"; }

  testkit::TempDir dir;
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
  explicit Served(const eatx::Router::Fn& build) {
    router_.Use([](eatx::Handler next) { return mw::RealAddr(std::move(next)); });
    build(router_);
    server_ = std::make_unique<eatx::Server>(router_.RootPtr());
    auto err = server_->Listen("127.0.0.1:0");
    EXPECT_FALSE(err) << err.message();
    thread_ = std::thread([this] { server_->Serve(); });
    for (int i = 0; i < 500; i++) {
      httplib::Client c("127.0.0.1", server_->Port());
      c.set_connection_timeout(0, 200000);
      if (c.Get("/__ping")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "server did not start";
  }
  ~Served() {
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
  eatx::Router router_;
  std::unique_ptr<eatx::Server> server_;
  std::thread thread_;
};

}  // namespace audiotest
