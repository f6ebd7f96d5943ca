#pragma once
// The user interface without a window: serves the web interface on a thread
// and waits for SIGINT or SIGTERM. Used when ZARU_HEADLESS=1 or no display can
// be opened.
#include <atomic>
#include <functional>
#include <memory>

#include "core/interfaces/app.h"
#include "core/interfaces/storage.h"

namespace app {

class WebOnlyUI : public core::UI {
 public:
  // `serve` runs the web interface and blocks while it serves (web::Run).
  using Serve = std::function<void(core::App&)>;
  WebOnlyUI(std::shared_ptr<core::Storage> store, Serve serve);
  void SetApp(core::App* app) { app_ = app; }

  // Catches SIGINT and SIGTERM from here on: a signal during the rest of
  // set-up ends Run at once.
  base::Error SetUp() override;
  // Returns on SIGINT/SIGTERM, or when the server stops by itself (it reports
  // why; ServerStopped tells). Main thread only; call once.
  void Run() override;
  // True once the server has returned by itself (it could not listen, or
  // serving failed): a start-up failure to the process.
  bool ServerStopped() const { return stopped_->load(); }
  // Closes the store.
  void Destroy() override;

 private:
  std::shared_ptr<core::Storage> store_;
  Serve serve_;
  core::App* app_ = nullptr;
  // shared with the server thread, which may outlive this object
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

// True when ZARU_HEADLESS=1 asks for the web-only interface.
bool HeadlessRequested();

}  // namespace app
