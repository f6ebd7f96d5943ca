/*
 * Runs the settings routes behind a real HTTP server on a background thread, so tests send
 * requests as a browser would and then look into the very store object the routes use. Start
 * builds the parts in the order they depend on each other and must come before any request. Tests
 * then post JSON and compare the answer with the store's content. A middleware can replace the
 * caller's address, which lets one machine play a LAN client. TearDown stops the server before it
 * closes the store.
 */
#pragma once
// The settings routes on a real server over loopback with the real store in a
// temporary folder, for the settings tests.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/store/db.h"
#include "web/http/http.h"
#include "web/http/router.h"
#include "web/http/server.h"
#include "web/middleware/middleware.h"
#include "web/settings/routes.h"
#include "testkit/testkit.h"

namespace settings_test {

namespace fs = std::filesystem;
using nlohmann::json;

// The application as the settings see it: the real store, no model.
class StoreApp : public core::App {
 public:
  explicit StoreApp(std::shared_ptr<core::Storage> s) : store_(std::move(s)) {}
  void CallCap(const std::string&, core::Payload, int32_t, std::shared_ptr<core::TokenSink>) override {}
  void RunWebCall(const std::string&, core::Payload, int32_t, core::TokenSink*, const core::WebCaller&) override {}
  std::string Dir() override { return "/tmp"; }
  void ToggleDeveloper() override {}
  std::pair<core::CoreLLM*, base::Error> LLM() override {
    // A default-made error means success, so the pointer and the error always agree.
    return {llm, llm ? base::Error{} : base::Error::New("no model")};
  }
  std::shared_ptr<base::Logger> Logger() override { return nullptr; }
  core::DeveloperSwitch Developer() override { return {}; }
  int32_t MaxOutput() override { return 198000; }
  void StopGen() override {}
  void StopWebCall(const core::WebCaller&) override {}
  std::string Version() override { return "6.2.2"; }
  std::shared_ptr<core::Storage> Store() override { return store_; }
  // Not owned: the test keeps the model alive for as long as requests may use it.
  core::CoreLLM* llm = nullptr;  // the loaded model, if a test sets one

 private:
  std::shared_ptr<core::Storage> store_;
};

// A home folder, the store, and the settings routes served on 127.0.0.1.
// `client_ip` stands in for the peer address when set (a LAN client).
class Settings : public ::testing::Test {
 protected:
  void Start(const std::string& client_ip = "") {
    // Resolved first, so paths the tests expect match resolved ones in the answers even if the
    // temporary folder is reached through a link.
    home = fs::canonical(tmp.path()) / "home";
    outside = fs::canonical(tmp.path()) / "outside";
    fs::create_directories(home);
    fs::create_directories(outside);
    ::setenv("HOME", home.c_str(), 1);
    std::unique_ptr<store::DB> db;
    ASSERT_FALSE(store::NewDB((tmp / "config.toml").string(), &db));
    store = std::move(db);
    app = std::make_unique<StoreApp>(store);
    router = std::make_unique<http::Router>();
    router->Use(middleware::RealAddr);
    if (!client_ip.empty())
      router->Use([client_ip](http::Handler next) {
        // Captured by value, since this handler runs after Start has returned.
        return [next, client_ip](http::Request& r, http::Response& w) {
          r.SetValue("client_ip", client_ip);
          next(r, w);
        };
      });
    settings_page::Register(*router, *app);
    server = std::make_unique<http::Server>(router->RootPtr());
    // Port 0 lets the system choose; Client asks the server for the result.
    ASSERT_FALSE(server->Listen("127.0.0.1:0"));
    thread = std::thread([this] { server->Serve(); });
    // Up to 500 tries with 10 ms pauses. Any HTTP answer ends the wait, a 403 for a LAN client
    // included.
    for (int i = 0; i < 500 && !Client().Get("/api/settings/state"); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void TearDown() override {
    // Start may have ended early at a failed assertion, hence the null checks. Stop comes before
    // join, which waits for Serve to return.
    if (server) server->Stop();
    if (thread.joinable()) thread.join();
    if (store) store->Close();
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", server->Port());
    c.set_read_timeout(30, 0);
    return c;
  }
  httplib::Result Post(const std::string& path, const json& body, httplib::Headers h = {}) {
    return Client().Post(path, h, body.dump(), "application/json");
  }
  std::string File(const fs::path& p, const std::string& data = "GGUF") {
    fs::create_directories(p.parent_path());
    testkit::WriteFile(p, data);
    return p.string();
  }

  // Members are destroyed in reverse order, so the server goes before the router and the
  // application it refers to, and the folder goes last.
  testkit::TempDir tmp;
  fs::path home, outside;
  std::shared_ptr<core::Storage> store;
  std::unique_ptr<StoreApp> app;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  std::thread thread;
};

}  // namespace settings_test
