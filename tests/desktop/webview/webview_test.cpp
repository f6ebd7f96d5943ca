#include "desktop/webview/webview.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "xvfb.h"

namespace {

using nlohmann::json;

class WebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb::Display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(webview::InitDisplay());
    w = std::make_unique<webview::WebView>(false);
    ASSERT_FALSE(w->Bind("report", [this](const std::string& id, const std::string& args) {
      reports.push_back(json::parse(args));
      w->Return(id, 0, "");
    }));
    gtk_widget_show_all(w->Window());
  }
  bool WaitReports(size_t n) {
    return xvfb::PumpUntil([&] { return reports.size() >= n; }, 60);
  }
  std::unique_ptr<webview::WebView> w;
  std::vector<json> reports;
};

TEST_F(WebViewTest, BoundFunctionsTakeJsonArrayAndSettleThePromise) {
  ASSERT_FALSE(w->Bind("add", [this](const std::string& id, const std::string& args) {
    auto a = json::parse(args);
    w->Return(id, 0, json(a[0].get<int>() + a[1].get<int>()).dump());
  }));
  ASSERT_FALSE(w->Bind("echo", [this](const std::string& id, const std::string& args) { w->Return(id, 0, args); }));
  ASSERT_FALSE(w->Bind("nothing", [this](const std::string& id, const std::string&) { w->Return(id, 0, ""); }));
  ASSERT_FALSE(w->Bind("fail", [this](const std::string& id, const std::string&) { w->Return(id, 1, "boom"); }));
  // Deferred answer: the promise waits until Return is called later.
  std::string later;
  ASSERT_FALSE(w->Bind("later", [&](const std::string& id, const std::string&) { later = id; }));
  EXPECT_TRUE(w->Bind("add", [](const std::string&, const std::string&) {}));  // twice is refused

  w->SetHtml(
      "<html><body><script>"
      "add(2,3).then(v=>report('add',v));"
      "echo('q\"\\\\ \\u2028 </script'+'>',{a:[1]}).then(v=>report('echo',v));"
      "nothing().then(v=>report('nothing',v));"
      "fail().then(()=>report('fail','resolved'),e=>report('fail',String(e&&e.message||e)));"
      "later().then(v=>report('later',v));"
      "</script></body></html>");
  ASSERT_TRUE(WaitReports(4));
  ASSERT_FALSE(later.empty());
  w->Return(later, 0, "\"x\"");
  ASSERT_TRUE(WaitReports(5));

  std::map<std::string, json> got;
  for (auto& r : reports) got[r[0].get<std::string>()] = r[1];
  EXPECT_EQ(got["add"], 5);
  EXPECT_EQ(got["echo"], json::parse(R"(["q\"\\ \u2028 </script>",{"a":[1]}])"));
  EXPECT_TRUE(got["nothing"].is_null());
  EXPECT_NE(got["fail"].get<std::string>().find("boom"), std::string::npos);
  EXPECT_EQ(got["later"], "x");
}

TEST_F(WebViewTest, ScriptsWaitForTheDocumentBeingLoaded) {
  w->SetHtml("<body id=first></body>");
  w->Eval("report(document.body.id)");
  w->SetHtml("<body id=second></body>");
  w->Eval("report(document.body.id)");
  ASSERT_TRUE(WaitReports(2));
  xvfb::PumpFor(300);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0][0], "second");
  EXPECT_EQ(reports[1][0], "second");

  // Once loaded, statements run in call order.
  for (int i = 0; i < 50; ++i) w->Eval("report(" + std::to_string(i) + ")");
  ASSERT_TRUE(WaitReports(52));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(reports[2 + i][0], i);
}

TEST_F(WebViewTest, DispatchRunsLaterInPostingOrderFromAnyThread) {
  bool ran = false;
  w->Dispatch([&] { ran = true; });
  EXPECT_FALSE(ran);  // never inline, even on the main thread
  std::vector<int> seen;
  std::thread t1([&] {
    for (int i = 0; i < 500; ++i) w->Dispatch([&, i] { seen.push_back(i); });
  });
  std::thread t2([&] {
    for (int i = 0; i < 500; ++i) w->Dispatch([&, i] { seen.push_back(1000 + i); });
  });
  t1.join();
  t2.join();
  ASSERT_TRUE(xvfb::PumpUntil([&] { return seen.size() == 1000; }));
  EXPECT_TRUE(ran);
  int last_a = -1, last_b = 999;
  for (int v : seen) {
    if (v < 1000) {
      EXPECT_GT(v, last_a);
      last_a = v;
    } else {
      EXPECT_GT(v, last_b);
      last_b = v;
    }
  }
}

// Closing the window the way a window manager does ends Run.
TEST_F(WebViewTest, WindowManagerCloseEndsRun) {
  w->SetTitle("close me");
  w->SetSize(640, 480, webview::Hint::None);
  w->SetHtml("<p>bye</p>");
  bool sent = false, forced = false;
  g_timeout_add(800, [](gpointer p) -> gboolean {
    auto* self = static_cast<std::pair<webview::WebView*, bool*>*>(p);
    GtkWidget* win = self->first->Window();
    xvfb::CloseLikeWM(win);
    *self->second = true;
    return G_SOURCE_REMOVE;
  }, new std::pair<webview::WebView*, bool*>(w.get(), &sent));
  auto* guard = new std::pair<webview::WebView*, bool*>(w.get(), &forced);
  guint fallback = g_timeout_add_seconds(60, [](gpointer p) -> gboolean {
    auto* g = static_cast<std::pair<webview::WebView*, bool*>*>(p);
    *g->second = true;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, guard);
  w->Run();
  g_source_remove(fallback);
  EXPECT_TRUE(sent);
  EXPECT_FALSE(forced);
  EXPECT_EQ(w->Window(), nullptr);
  w->Destroy();  // again: harmless
}

}  // namespace
