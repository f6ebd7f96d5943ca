/*
 * Drives a real WebKitGTK window on a private X display and checks the bridge between page script
 * and C++. Most tests load HTML whose script calls the bound function report, which appends its
 * arguments to a shared list, then pump the main loop until enough entries have arrived. Nothing
 * is delivered unless the loop runs, so each wait goes through the xvfb pump helpers or Run. The
 * rest cover queued jobs, exceptions, the context menu and closing.
 */
#include "desktop/webview/webview.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <stdexcept>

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
    // Bind gives a false value on success. The arguments arrive as one JSON array, so
    // report('add',5) is stored as ["add",5]. Return is still needed to settle the page's promise.
    ASSERT_FALSE(w->Bind("report", [this](const std::string& id, const std::string& args) {
      reports.push_back(json::parse(args));
      w->Return(id, 0, "");
    }));
    gtk_widget_show_all(w->Window());
  }
  // The count is cumulative over the test, not per call, so later waits must include the earlier
  // reports.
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
  // Sends the argument array itself back as the result, so the page receives an array, not the
  // first argument.
  ASSERT_FALSE(w->Bind("echo", [this](const std::string& id, const std::string& args) { w->Return(id, 0, args); }));
  // An empty result string reaches the page as a value that is reported back as null.
  ASSERT_FALSE(w->Bind("nothing", [this](const std::string& id, const std::string&) { w->Return(id, 0, ""); }));
  // A nonzero status rejects the promise with the given text.
  ASSERT_FALSE(w->Bind("fail", [this](const std::string& id, const std::string&) { w->Return(id, 1, "boom"); }));
  // Deferred answer: the promise waits until Return is called later.
  std::string later;
  ASSERT_FALSE(w->Bind("later", [&](const std::string& id, const std::string&) { later = id; }));
  EXPECT_TRUE(w->Bind("add", [](const std::string&, const std::string&) {}));  // twice is refused

  // The echoed string mixes a quote, a backslash, U+2028 and a closing script tag, which are
  // easily broken when JSON is placed into script. The tag is split in two because the HTML parser
  // would otherwise end the script there.
  w->SetHtml(
      "<html><body><script>"
      "add(2,3).then(v=>report('add',v));"
      "echo('q\"\\\\ \\u2028 </script'+'>',{a:[1]}).then(v=>report('echo',v));"
      "nothing().then(v=>report('nothing',v));"
      "fail().then(()=>report('fail','resolved'),e=>report('fail',String(e&&e.message||e)));"
      "later().then(v=>report('later',v));"
      "</script></body></html>");
  // Only four can arrive yet, as the fifth promise is waiting for its answer.
  ASSERT_TRUE(WaitReports(4));
  ASSERT_FALSE(later.empty());
  w->Return(later, 0, "\"x\"");
  ASSERT_TRUE(WaitReports(5));

  std::map<std::string, json> got;
  // Keyed by the first argument, so the checks do not depend on the order in which the promises
  // settle.
  for (auto& r : reports) got[r[0].get<std::string>()] = r[1];
  EXPECT_EQ(got["add"], 5);
  EXPECT_EQ(got["echo"], json::parse(R"(["q\"\\ \u2028 </script>",{"a":[1]}])"));
  EXPECT_TRUE(got["nothing"].is_null());
  EXPECT_NE(got["fail"].get<std::string>().find("boom"), std::string::npos);
  EXPECT_EQ(got["later"], "x");
}

// The second SetHtml replaces the first load before the loop has run, so both scripts, including
// the one issued for the first page, must see the second.
TEST_F(WebViewTest, ScriptsWaitForTheDocumentBeingLoaded) {
  w->SetHtml("<body id=first></body>");
  w->Eval("report(document.body.id)");
  w->SetHtml("<body id=second></body>");
  w->Eval("report(document.body.id)");
  ASSERT_TRUE(WaitReports(2));
  // Keeps pumping after the expected two, so that a script run twice would show up as a third
  // report.
  xvfb::PumpFor(300);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0][0], "second");
  EXPECT_EQ(reports[1][0], "second");

  // Once loaded, statements run in call order.
  for (int i = 0; i < 50; ++i) w->Eval("report(" + std::to_string(i) + ")");
  // Two reports from above plus these fifty; the new ones therefore start at index 2.
  ASSERT_TRUE(WaitReports(52));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(reports[2 + i][0], i);
}

TEST_F(WebViewTest, DispatchRunsLaterInPostingOrderFromAnyThread) {
  bool ran = false;
  w->Dispatch([&] { ran = true; });
  EXPECT_FALSE(ran);  // never inline, even on the main thread
  std::vector<int> seen;
  std::thread t1([&] {
    // i is captured by value because the job runs after the loop has moved on. seen needs no lock:
    // the threads only post, and the jobs that append run on the main thread while it pumps.
    for (int i = 0; i < 500; ++i) w->Dispatch([&, i] { seen.push_back(i); });
  });
  std::thread t2([&] {
    for (int i = 0; i < 500; ++i) w->Dispatch([&, i] { seen.push_back(1000 + i); });
  });
  t1.join();
  t2.join();
  ASSERT_TRUE(xvfb::PumpUntil([&] { return seen.size() == 1000; }));
  EXPECT_TRUE(ran);
  // The two threads may interleave freely, but each one's own values must rise. The starting
  // points lie just below the first values, 0 and 1000.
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

// An exception from a bound function or a job stops at the callback: the
// call is rejected, the page is told, the window keeps working.
TEST_F(WebViewTest, ExceptionsNeverLeaveACallback) {
  ASSERT_FALSE(w->Bind("throws", [](const std::string&, const std::string&) {
    nlohmann::json("\xff\xfe").dump();  // the type_error a stray byte gives
  }));
  // The page defines showError itself to capture what the user would be told; one failing call
  // thus yields two reports, the rejection and the message.
  w->SetHtml("<body><script>window.showError=function(m){report('shown',m);};"
             "throws().then(()=>report('call','resolved'),e=>report('call',String(e.message||e)));</script></body>");
  ASSERT_TRUE(WaitReports(2));
  w->Dispatch([] { throw std::runtime_error("job went wrong"); });
  // Posted after the throwing job, so its report shows that the queue survived the exception.
  w->Dispatch([this] { w->Eval("report('after')"); });
  ASSERT_TRUE(WaitReports(4));
  std::vector<std::string> got;
  for (auto& r : reports) got.push_back(r[0].get<std::string>() + ":" + (r.size() > 1 ? r[1].get<std::string>() : ""));
  // Only the first two are sorted, since the rejection and the message may come in either order.
  // "call" sorts before "shown"; the last two must keep their posting order.
  std::sort(got.begin(), got.begin() + 2);
  EXPECT_NE(got[0].find("call:[json.exception.type_error.316]"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("shown:throws: [json.exception.type_error.316]"), std::string::npos) << got[1];
  EXPECT_EQ(got[2], "shown:window job: job went wrong");
  EXPECT_EQ(got[3], "after:");
}

// The menu keeps copy, paste and select all in the interface's words.
TEST(ContextMenu, TrimmedToWhatFits) {
  using A = WebKitContextMenuAction;
  // Builds a menu from stock items, trims it and returns the labels left. It also checks that the
  // returned flag is true exactly when something remains.
  auto trim = [](std::vector<A> offered, bool debug) {
    WebKitContextMenu* m = webkit_context_menu_new();
    for (A a : offered) webkit_context_menu_append(m, webkit_context_menu_item_new_from_stock_action(a));
    bool left = webview::TrimContextMenu(m, debug);
    std::vector<std::string> out;
    // GtkAction is deprecated in GTK 3, but the labels are read through it here.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    for (GList* l = webkit_context_menu_get_items(m); l; l = l->next) {
      GtkAction* act = webkit_context_menu_item_get_action(WEBKIT_CONTEXT_MENU_ITEM(l->data));
      out.push_back(act ? gtk_action_get_label(act) : "?");
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    EXPECT_EQ(left, !out.empty());
    g_object_unref(m);
    return out;
  };
  ASSERT_FALSE(xvfb::Display().empty());
  ASSERT_TRUE(webview::InitDisplay());
  std::vector<A> page = {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                         WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT};
  std::vector<A> link = {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
                         WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, WEBKIT_CONTEXT_MENU_ACTION_COPY};
  std::vector<A> field = {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, WEBKIT_CONTEXT_MENU_ACTION_CUT,
                          WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                          WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, WEBKIT_CONTEXT_MENU_ACTION_UNICODE};
  EXPECT_EQ(trim(page, false), std::vector<std::string>{});
  EXPECT_EQ(trim(page, true).size(), 1u);  // the inspector, for developers
  EXPECT_EQ(trim(link, false), std::vector<std::string>{"复制"});
  // The result follows a fixed order of copy, paste, select all, although the items were offered
  // as select all, cut, paste, copy. Cut and the two input helpers are dropped.
  EXPECT_EQ(trim(field, false), (std::vector<std::string>{"复制", "粘贴", "全选"}));
}

// Closing the window the way a window manager does ends Run.
TEST_F(WebViewTest, WindowManagerCloseEndsRun) {
  w->SetTitle("close me");
  w->SetSize(640, 480, webview::Hint::None);
  w->SetHtml("<p>bye</p>");
  bool sent = false, forced = false;
  // Set before Run, which blocks; the timer fires inside its loop, when the window has had time to
  // appear.
  g_timeout_add(800, [](gpointer p) -> gboolean {
    auto* self = static_cast<std::pair<webview::WebView*, bool*>*>(p);
    GtkWidget* win = self->first->Window();
    xvfb::CloseLikeWM(win);
    *self->second = true;
    return G_SOURCE_REMOVE;
  }, new std::pair<webview::WebView*, bool*>(w.get(), &sent));
  auto* guard = new std::pair<webview::WebView*, bool*>(w.get(), &forced);
  // If the close request has no effect, this ends the loop after 60 seconds and marks the run as
  // forced, so the test fails instead of hanging.
  guint fallback = g_timeout_add_seconds(60, [](gpointer p) -> gboolean {
    auto* g = static_cast<std::pair<webview::WebView*, bool*>*>(p);
    *g->second = true;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, guard);
  w->Run();
  // The timer holds a pointer to the local forced, so it must not outlive this function.
  g_source_remove(fallback);
  EXPECT_TRUE(sent);
  EXPECT_FALSE(forced);
  // After the close the object still exists but no longer has a window.
  EXPECT_EQ(w->Window(), nullptr);
  w->Destroy();  // again: harmless
}

}  // namespace
