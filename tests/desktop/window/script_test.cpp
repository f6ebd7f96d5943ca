// The desktop script's own behaviour in a real page: the toolbar on a
// selection, link interception, shortcuts.
#include <sys/stat.h>

#include "harness.h"

namespace duitest {
namespace {

TEST(DesktopScript, ToolbarLinksAndShortcuts) {
  Desk k;
  // xdg-open stands in for the system browser: it records its arguments.
  auto bin = k.tmp / "bin";
  std::filesystem::create_directories(bin);
  auto opened = k.tmp / "opened.txt";
  testkit::WriteFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + opened.string() + "'\n");
  chmod((bin / "xdg-open").c_str(), 0755);
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  k.Load("zaru_ask");
  auto select = [&](const std::string& text) {
    return k.Js(
        "(function(){var o=document.getElementById('output-text'); o.textContent=" + json(text).dump() +
        "; var r=document.createRange(); r.selectNodeContents(o); var s=getSelection(); s.removeAllRanges();"
        " s.addRange(r); document.getElementById('floating-toolbar').classList.add('zaru-hidden');"
        " o.dispatchEvent(new MouseEvent('mouseup', {bubbles:true})); return 0;})()");
  };
  const char* hidden = "document.getElementById('floating-toolbar').classList.contains('zaru-hidden')";
  select(" ab ");  // two characters once trimmed
  xvfb::PumpFor(300);
  EXPECT_EQ(k.Js(hidden), true);
  select("abc");
  EXPECT_TRUE(k.Until(std::string("!") + hidden));

  // A toolbar action without a model: the error arrives, the stop button shows.
  k.Js("(document.querySelector('[data-action=ft-summarize]').click(), 0)");
  EXPECT_TRUE(k.Until("document.getElementById('notificationContainer').textContent.indexOf('未检测到模型') >= 0"));
  EXPECT_EQ(k.Js(hidden), true);

  // Links starting with http go to the system browser; the page stays.
  k.Js("(function(){var a=document.createElement('a'); a.href='https://example.org/x?q=1'; a.id='ext';"
       " a.textContent='x'; document.body.appendChild(a); a.click(); return 0;})()");
  EXPECT_TRUE(xvfb::PumpUntil([&] { return testkit::ReadFile(opened) == "https://example.org/x?q=1|"; }, 30))
      << testkit::ReadFile(opened);
  EXPECT_EQ(k.Js("window.zaruPage"), "zaru_ask");

  auto key = [&](const std::string& k_, bool ctrl) {
    k.Js("(document.dispatchEvent(new KeyboardEvent('keydown', {key: " + json(k_).dump() + ", ctrlKey: " +
         (ctrl ? "true" : "false") + ", bubbles: true})), 0)");
  };
  const char* panel = "document.getElementById('shortcut-modal').classList.contains('is-active')";
  key("/", true);
  EXPECT_EQ(k.Js(panel), true);
  key("Escape", false);
  EXPECT_EQ(k.Js(panel), false);
  key("k", true);
  EXPECT_TRUE(k.Until("document.getElementById('notificationContainer').textContent.indexOf('缓存已清除') >= 0"));
  setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace duitest
