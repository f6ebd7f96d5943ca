// Process entry: the option, the start-up order, the exit status.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/dirs.h"
#include "app/flags.h"
#include "app/web_only_ui.h"
#include "core/base/log.h"
#include "core/store/db.h"
#include "desktop/window/single_instance.h"
#include "desktop/window/window.h"
#include "desktop/webview/webview.h"
#include "web/server/server.h"

namespace {

constexpr uint8_t kWebCallLimit = 3;

// The user interface: the desktop window, or the web-only one (also in
// *web_only) when ZARU_HEADLESS=1 asks for it or no display can be opened.
std::shared_ptr<core::UI> MakeUI(bool debug, const std::shared_ptr<core::Storage>& store, app::App& a,
                                 std::shared_ptr<app::WebOnlyUI>* web_only) {
  if (!app::HeadlessRequested() && webview::InitDisplay()) {
    std::shared_ptr<desktop::DUI> desk = desktop::DUI::New(debug, store);
    desk->SetApp(&a);
    return desk;
  }
  auto web = std::make_shared<app::WebOnlyUI>(store, [](core::App& x) { web::Run(x); });
  web->SetApp(&a);
  *web_only = web;
  return web;
}

base::Error Start(bool debug) {
  // A later desktop launch only brings the running window forward.
  if (!app::HeadlessRequested() && webview::InitDisplay() && desktop::ForwardToRunningInstance()) return {};
  std::string settings;
  if (auto e = app::ConfigFile(&settings)) return base::Wrap("config: %w", e);
  std::unique_ptr<store::DB> db;
  if (auto e = store::NewDB(settings, &db)) return base::Wrap("config: %w", e);
  std::shared_ptr<core::Storage> store = std::move(db);

  std::string dir;
  if (auto e = app::InitAndCleanCacheDir(&dir)) {
    store->Close();
    return e;
  }
  std::unique_ptr<app::App> owned;
  if (auto e = app::App::NewApp(debug, store, kWebCallLimit, dir, &owned)) {
    store->Close();
    return e;
  }
  // Lives until the process ends: server threads keep using it after Close.
  app::App* a = owned.release();
  // From here every way out shuts the application down first.
  struct Shutdown {
    app::App* a;
    ~Shutdown() { a->Close(); }
  } shutdown{a};

  std::shared_ptr<app::WebOnlyUI> web_only;
  a->SetUI(MakeUI(debug, store, *a, &web_only));
  a->SetModelLoader(app::LoadEngine);
  if (auto e = a->SetUp()) return base::Wrap("app.SetUp(): %w", e);
  if (auto e = a->Run()) return base::Wrap("run: %w", e);
  // without a window the web interface is all there is: its end is a failure
  if (web_only && web_only->ServerStopped())
    return base::Error::New("web: the HTTP server stopped (its error is above)");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  app::Options opt;
  std::string message;
  int status = app::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), argv[0], &opt, &message);
  if (status >= 0) {
    std::fputs(message.c_str(), stderr);
    return status;
  }
  base::Error err = Start(opt.debug);
  if (err) base::Eprint("Error: " + err.message() + "\n");
  // Server and request threads may still run: end the process without
  // running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(err ? 1 : 0);
}
