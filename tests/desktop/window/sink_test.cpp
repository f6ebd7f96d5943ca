// Statements of the desktop token sink, evaluated in a real page.
#include "desktop/window/js_quote.h"
#include "desktop/window/token_sink.h"
#include "harness.h"

namespace duitest {
namespace {

TEST(UITokenSink, TokensErrorsAndTheEndReachThePageUnchanged) {
  Desk k;
  k.Load("zaru_ask");
  k.Js("(window.kraiDone = function(){ probe('done', document.getElementById('output-text').textContent); }, 0)");
  const std::string tricky = "say \"hi\" \\ back\nslash\r\t\x07 \u2028\u2029 </script><b>x</b> 中文 😀 \x7f";
  auto sink = std::make_shared<desktop::UITokenSink>(k.d->Handle(), "zaru_ask");
  EXPECT_EQ(sink->SPrefix(), "▷ ");
  // From another thread, as the consumer task does.
  std::thread t([&] {
    sink->OnToken(sink->SPrefix());
    sink->OnToken(tricky);
    desktop::UITokenSink(k.d->Handle(), "zaru").OnToken("not for this page");
    desktop::UITokenSink(k.d->Handle(), "").OnToken("no marker");
    for (int i = 0; i < 200; ++i) sink->OnToken(std::to_string(i % 10));
    sink->OnError(base::Error::New("line one\nline two"));
    sink->OnDone();
  });
  t.join();
  std::string digits;
  for (int i = 0; i < 200; ++i) digits += std::to_string(i % 10);
  EXPECT_EQ(k.WaitProbe("done"), "▷ " + tricky + digits);
  EXPECT_EQ(k.Js("document.querySelectorAll('#notificationContainer .notification').length"), 1);
  // An error shows its first line; the rest is folded under 详情, as on the web pages.
  EXPECT_EQ(k.Js("document.querySelector('#notificationContainer .notification span').textContent"), "line one");
  EXPECT_EQ(k.Js("document.querySelector('#notificationContainer details summary').textContent"), "详情");
  EXPECT_EQ(k.Js("document.querySelector('#notificationContainer details .zaru-notice-rest').textContent"), "line two");
  k.Js("document.querySelector('#notificationContainer details').open = true");
  k.Shot("desktop-error-notice");

  // A page without kraiDone: the end statement does nothing and raises nothing.
  k.Load("dev_sd_pic");
  EXPECT_EQ(k.Js("typeof window.kraiDone"), "undefined");
  auto custom = k.d->NewTokenSink("", "");
  custom->OnDone();
  EXPECT_EQ(k.Js("'still running'"), "still running");
}

TEST(DesktopWindow, HideAndShowFromAnyThread) {
  Desk k;
  k.Load("zaru_ask");
  ASSERT_TRUE(k.d->isVisible());
  std::thread([&] { k.d->HideWindow(); }).join();
  EXPECT_TRUE(k.d->isVisible());  // posted, not done on the calling thread
  ASSERT_TRUE(xvfb::PumpUntil([&] { return !k.d->isVisible(); }, 30));
  k.d->ShowWindow();  // on the main thread: at once
  EXPECT_TRUE(k.d->isVisible());
  // Binding twice is refused with the name of the first binding that failed.
  base::Error again = k.d->SetUp();
  EXPECT_EQ(again.message(), "w.Bind.noop: already bound");
}

// What closes the window (a restart asked over HTTP, also before the window's
// loop has started) runs on the window's thread, never on the asking one.
TEST(DesktopWindow, JobsForTheInterfaceRunOnTheWindowsThread) {
  Desk k;
  k.Load("zaru_ask");
  const auto main_thread = std::this_thread::get_id();
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::thread([&] {
    k.a->OnUIThread([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  }).join();
  EXPECT_FALSE(ran.load());  // queued until the loop turns
  ASSERT_TRUE(xvfb::PumpUntil([&] { return ran.load(); }, 30));
  EXPECT_EQ(ran_on, main_thread);
}

TEST(JsQuote, ControlsAndSeparatorsAreEscaped) {
  EXPECT_EQ(desktop::JsQuote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(desktop::JsQuote("\x07\n"), "\"\\x07\\n\"");
  EXPECT_EQ(desktop::JsQuote("\u2028\u2029"), "\"\\u2028\\u2029\"");
  EXPECT_EQ(desktop::JsQuote("\\a"), "\"\\\\a\"");  // an escaped backslash before 'a' stays as it is
  EXPECT_EQ(desktop::JsQuote("中文😀"), "\"中文😀\"");
}

}  // namespace
}  // namespace duitest
