#pragma once
// The desktop interface: one window whose content is a web view showing the
// desktop pages, the bridge functions those pages call, and the web interface
// started beside it.
//
// Threads: New, SetUp, Run, Destroy, LoadPage and every bridge function run on
// the main thread. The start-up task writes the web addresses once (under a
// lock); sinks post to the window from any task through ViewHandle.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "core/interfaces/app.h"
#include "core/interfaces/storage.h"
#include "desktop/window/token_sink.h"
#include "desktop/window/view_handle.h"
#include "desktop/window/web_link.h"
#include "desktop/webview/webview.h"

namespace desktop {

struct ZaruMResult {
  std::string whisper, gguf, mmproj, status;
};

class DUI : public core::UI {
 public:
  // Creates the window (title "ZaruAI · TESSIN", 1024 x 768). Main thread;
  // webview::InitDisplay() must have succeeded. Destroy closes `storage`.
  static std::unique_ptr<DUI> New(bool debug, std::shared_ptr<core::Storage> storage);
  ~DUI() override;

  void SetApp(core::App* app) { app_ = app; }

  base::Error SetUp() override;   // binds every bridge function
  void Run() override;            // start-up task, home page, main loop until closed
  void Destroy() override;        // window, then the store; once
  void OnItsThread(std::function<void()> job) override;

  // Renders page `name` and posts it as the new document.
  void LoadPage(const std::string& name);
  // The document text for page `name` (no side effects).
  std::string RenderPage(const std::string& name);
  ZaruMResult zaruM();
  int32_t responseLength() { return app_->MaxOutput(); }
  std::shared_ptr<UITokenSink> NewTokenSink(std::string js_func, std::string done);

  void ShowWindow();
  void HideWindow();
  bool isVisible();
  bool isKeyWindow();

  VisitLink WebLink();
  webview::WebView& View() { return *webviewApp_; }
  std::shared_ptr<ViewHandle> Handle() { return handle_; }
  const std::string& homepage() const { return homepage_; }

  // Start-up task: logs the addresses, records them, then serves the web
  // interface (does not return while it serves).
  void StartUpTask();

 private:
  DUI() = default;
  using Handler = std::function<nlohmann::json(const nlohmann::json& args)>;
  // Binds `name` with the JSON-array convention: exactly `nargs` arguments,
  // the result encoded as JSON; a decoding failure rejects the promise.
  base::Error bind(const std::string& name, size_t nargs, Handler fn);
  // Same, for functions that finish later through `done`.
  using AsyncHandler = std::function<void(const nlohmann::json& args, std::function<void(nlohmann::json)> done)>;
  base::Error bindAsync(const std::string& name, size_t nargs, AsyncHandler fn);

  base::Error interceptURL();
  // Window icon, foreign addresses to the system browser, sidebar state.
  base::Error linuxDesktop();
  base::Error darwin();
  void runOnMain(std::function<void()> job);

  std::unique_ptr<webview::WebView> webviewApp_;
  std::shared_ptr<core::Storage> db_;
  core::App* app_ = nullptr;
  std::mutex link_mu_;
  VisitLink webLink_;
  std::string homepage_ = "zaru_ask";

  std::shared_ptr<ViewHandle> handle_;
  std::thread::id main_thread_;
  std::atomic<bool> destroyed_{false};
  bool sidebar_collapsed_ = false;  // kept across page changes
};

}  // namespace desktop
