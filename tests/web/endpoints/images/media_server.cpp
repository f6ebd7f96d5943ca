/*
 * Builds one real application with its HTTP server on first use and gives tests small helpers to
 * post to it and inspect the results. Requests travel over loopback to the PDF and image routes,
 * from there into the application and the capabilities its model loader creates. One capability,
 * `pdf_question`, is wrapped so that its payloads are copied into a shared list before it runs.
 * Replies come back as JSON lines, which are split and joined into a `Reply`. The instance lives
 * until the process ends, so files and recorded payloads add up across the tests of one binary.
 */
#include "media_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/app.h"
#include "capabilities/registry.h"
#include "core/store/db.h"
#include "web/http/router.h"
#include "web/http/server.h"
#include "engine/model/engine.h"
#include "models/test_models.h"
#include "web/middleware/middleware.h"
#include "testkit/testkit.h"
#include "web/endpoints/images/routes.h"
#include "web/endpoints/pdf/routes.h"

namespace mediatest {

namespace {

// Guards `g_questions`, which is written wherever the application runs the capability and read by
// the test. The list is never cleared, so a test should look at the newest entries or compare
// counts.
std::mutex g_mu;
std::vector<core::Payload> g_questions;

// Records the payload, then runs the real capability.
class RecordingCap : public capabilities::Capability {
 public:
  // Takes ownership of the real capability. Name and schema are forwarded unchanged, so it is
  // still found as `pdf_question`.
  explicit RecordingCap(std::unique_ptr<capabilities::Capability> real) : real_(std::move(real)) {}
  core::Payload InputSchema() override { return real_->InputSchema(); }
  std::string Name() override { return real_->Name(); }
  base::Error Run(const capabilities::CapContext& cc, core::TokenSink* sink) override {
    {
      // The lock covers only the copy and is released before the real run, so a long answer does
      // not block readers of the list.
      std::lock_guard<std::mutex> lock(g_mu);
      g_questions.push_back(cc.Payload);
    }
    return real_->Run(cc, sink);
  }

 private:
  std::unique_ptr<capabilities::Capability> real_;
};

// Splits the body at newlines; a last line without one still counts. Two lines with contents `a`
// and `b` give two entries and the content `ab`. A failed request leaves status 0 and no lines.
Reply Parse(const httplib::Result& res) {
  Reply r;
  if (!res) return r;
  r.status = res->status;
  r.body = res->body;
  size_t at = 0;
  while (at < r.body.size()) {
    size_t nl = r.body.find('\n', at);
    std::string line = r.body.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? r.body.size() : nl + 1;
    if (line.empty()) continue;
    // With exceptions switched off, a line that is not JSON yields a discarded value and is
    // skipped; `body` still holds it.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    r.lines.push_back(j);
    if (j.contains("content") && j["content"].is_string()) r.content += j["content"].get<std::string>();
  }
  return r;
}

}  // namespace

struct MediaServer::Impl {
  testkit::TempDir dir;
  std::unique_ptr<app::App> app;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  std::thread serving;
};

MediaServer& MediaServer::Get() {
  // A function-local static is initialised once, even with several threads calling. The object is
  // never deleted, so the joinable serving thread is never destroyed, which would call
  // `std::terminate`.
  static MediaServer* s = [] {
    auto* m = new MediaServer;
    m->impl_ = new Impl;
    Impl& i = *m->impl_;
    m->cache_dir_ = (i.dir / "cache").string();
    std::filesystem::create_directories(m->cache_dir_);
    std::unique_ptr<store::DB> db;
    EXPECT_FALSE(store::NewDB((i.dir / "config.toml").string(), &db));
    // The models must be recorded now, because the next step moves the database into the
    // application.
    EXPECT_FALSE(db->NoteModel({testmodels::End(), testmodels::Projector(), ""}));
    EXPECT_FALSE(app::App::NewApp(false, std::move(db), 3, m->cache_dir_, &i.app));
    i.app->SetExecutablePath(std::string(ZARU_STAGE_DIR) + "/bin/zaru");
    i.app->SetModelLoader([](const core::ModelFile& paths, const std::string& lib_dir, const std::string&, bool,
                             app::LoadedModel* out) {
      std::unique_ptr<engine::Engine> engine;
      if (auto err = engine::Engine::Open(paths.GGUF, lib_dir, paths.MMProj, engine::Options{1, 2}, &engine)) return err;
      // The capabilities are built on the raw engine pointer. Moving the `unique_ptr` into
      // `out->llm` afterwards hands over ownership without moving the engine, so that pointer
      // stays valid.
      for (auto& c : capabilities::NewRegistry(engine.get(), "", ""))
        out->caps.push_back(c->Name() == "pdf_question" ? std::make_unique<RecordingCap>(std::move(c)) : std::move(c));
      out->llm = std::move(engine);
      return base::Error();
    });
    EXPECT_FALSE(i.app->SetUp());
    auto [llm, err] = i.app->LLM();
    EXPECT_TRUE(llm) << err.message();

    i.router = std::make_unique<http::Router>();
    i.router->Use(middleware::RealAddr);
    core::App& a = *i.app;
    i.router->Route("api/tool", [&a](http::Router& r) {
      pdf_endpoints::Register(r, a);
      image_endpoints::Register(r, a);
    });
    i.server = std::make_unique<http::Server>(i.router->RootPtr());
    // Port 0 lets the system pick a free port, so the real number can be read only after Listen.
    EXPECT_FALSE(i.server->Listen("127.0.0.1:0"));
    m->port_ = i.server->Port();
    // Serve runs on its own thread so that Get can return. The socket already listens, so an early
    // client waits in the queue rather than being refused.
    i.serving = std::thread([&i] { i.server->Serve(); });
    return m;
  }();
  return *s;
}

Reply MediaServer::Post(const std::string& path, const httplib::MultipartFormDataItems& items) {
  httplib::Client cli("127.0.0.1", port_);
  // Model work can be slow, so a reply may take up to 300 seconds before the client gives up.
  cli.set_read_timeout(300, 0);
  return Parse(cli.Post(path.c_str(), items));
}

Reply MediaServer::PostRaw(const std::string& path, const std::string& body, const std::string& type) {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(300, 0);
  return Parse(cli.Post(path.c_str(), body, type.c_str()));
}

std::vector<core::Payload> MediaServer::QuestionPayloads() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_questions;
}

// An empty `part` is found in every name, so `CacheFilesWith("")` lists the whole directory.
std::vector<std::string> MediaServer::CacheFilesWith(const std::string& part) const {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(cache_dir_)) {
    std::string n = e.path().filename().string();
    if (n.find(part) != std::string::npos) out.push_back(n);
  }
  return out;
}

}  // namespace mediatest
