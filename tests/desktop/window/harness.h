#pragma once
// The real application object, desktop interface and window in one test
// process, with a "probe" function bound into the page to read it back.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../webview/xvfb.h"
#include "app/app.h"
#include "core/store/db.h"
#include "desktop/window/window.h"
#include "testkit/testkit.h"

namespace duitest {

using nlohmann::json;

// The system browser's stand-in: an xdg-open first on PATH that appends its
// arguments, each followed by "|", to Record(). PATH is restored after.
class StubOpener {
 public:
  StubOpener() {
    std::filesystem::create_directories(dir_.path() / "bin");
    testkit::WriteFile(dir_.path() / "bin" / "xdg-open",
                       "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + (dir_.path() / "opened.txt").string() + "'\n");
    chmod((dir_.path() / "bin" / "xdg-open").c_str(), 0755);
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", ((dir_.path() / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  ~StubOpener() { setenv("PATH", old_path_.c_str(), 1); }
  std::string Record() const { return testkit::ReadFile(dir_.path() / "opened.txt"); }
  std::string BinDir() const { return (dir_.path() / "bin").string(); }
  // Pumps the main loop until the record holds `want`.
  bool WaitFor(const std::string& want) const {
    return xvfb::PumpUntil([&] { return Record().find(want) != std::string::npos; }, 30);
  }

 private:
  testkit::TempDir dir_;
  std::string old_path_;
};

class Desk {
 public:
  // `model` empty: nothing configured.
  explicit Desk(const std::string& model = "") {
    EXPECT_FALSE(xvfb::Display().empty());
    EXPECT_TRUE(webview::InitDisplay());
    setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    // Under Xvfb an in-process view draws nothing an X screenshot sees
    // unless it paints without the GPU path.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    std::filesystem::create_directories(CacheDir());
    std::unique_ptr<store::DB> db;
    EXPECT_FALSE(store::NewDB((tmp / "db.json").string(), &db));
    if (!model.empty()) EXPECT_FALSE(db->NoteModel({model, "", ""}));
    store = std::move(db);
    EXPECT_FALSE(app::App::NewApp(false, store, 3, CacheDir(), &a));
    a->SetExecutablePath(testkit::ZaruBinary());
    a->SetModelLoader(app::LoadEngine);
    d = desktop::DUI::New(false, store);
    d->SetApp(a.get());
    ui = std::shared_ptr<desktop::DUI>(d.get(), [](desktop::DUI*) {});
    a->SetUI(ui);
    EXPECT_FALSE(d->View().Bind("probe", [this](const std::string& id, const std::string& args) {
      probes.push_back(json::parse(args));
      d->View().Return(id, 0, "");
    }));
    EXPECT_FALSE(a->SetUp());
    gtk_widget_show_all(d->View().Window());
  }
  ~Desk() {
    a->Close();  // destroys the window and closes the store
    d.reset();
  }

  std::string CacheDir() const { return (tmp / "cache" / "com.tessin.zaru").string(); }

  // Loads `name` the way the pages do and waits until its document runs.
  void Load(const std::string& name) {
    d->LoadPage(name);
    // Posted behind the document change, so it waits for the new document.
    d->View().Dispatch([this] { d->View().Eval("probe('loaded', window.zaruPage || '')"); });
    ASSERT_TRUE(WaitProbe("loaded").is_string()) << name;
  }

  // With ZARU_SCREENSHOT_DIR set, saves the screen as <dir>/<name>.png for a
  // human to look at.
  void Shot(const std::string& name) {
    const char* dir = std::getenv("ZARU_SCREENSHOT_DIR");
    if (!dir) return;
    xvfb::PumpFor(1500);
    Run({"/usr/bin/import", "-window", "root", std::string(dir) + "/" + name + ".png"});
  }

  // Runs a program while the main loop keeps turning, so the window stays
  // drawn and answers the X server meanwhile.
  testkit::RunResult Run(const std::vector<std::string>& argv) {
    testkit::RunResult r;
    std::atomic<bool> done{false};
    std::thread t([&] {
      r = testkit::RunProgram(argv, {}, 30);
      done = true;
    });
    xvfb::PumpUntil([&] { return done.load(); }, 40);
    t.join();
    return r;
  }

  // Evaluates a JavaScript expression (a promise is awaited) in the shown
  // page and returns its value; {"rejected": message} when it failed.
  json Js(const std::string& expr, int seconds = 60) {
    std::string tag = "t" + std::to_string(++seq_);
    d->View().Eval("Promise.resolve().then(function(){return (" + expr + ");}).then(function(v){probe('" + tag +
                   "', v === undefined ? null : v);}, function(e){probe('" + tag +
                   "', {rejected: String(e && e.message || e)});});");
    return WaitProbe(tag, seconds);
  }

  // Polls `expr` until it is truthy.
  bool Until(const std::string& expr, int seconds = 60) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      json v = Js("!!(" + expr + ")");
      if (v == true) return true;
      xvfb::PumpFor(100);
    }
    return false;
  }

  json WaitProbe(const std::string& tag, int seconds = 60) {
    json found;
    xvfb::PumpUntil([&] {
      for (auto it = probes.begin(); it != probes.end(); ++it)
        if ((*it)[0] == tag) {
          found = (*it)[1];
          probes.erase(it);
          return true;
        }
      return false;
    }, seconds);
    return found;
  }

  testkit::TempDir tmp;
  std::shared_ptr<core::Storage> store;
  std::unique_ptr<app::App> a;
  std::unique_ptr<desktop::DUI> d;
  std::shared_ptr<desktop::DUI> ui;
  std::vector<json> probes;

 private:
  int seq_ = 0;
};

}  // namespace duitest
