// The desktop script's own behaviour in a real page: the toolbar on a
// selection, link interception, shortcuts, the sidebar.
#include "harness.h"

namespace duitest {
namespace {

TEST(DesktopScript, ToolbarLinksAndShortcuts) {
  StubOpener opener;
  Desk k;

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
  EXPECT_TRUE(opener.WaitFor("https://example.org/x?q=1|")) << opener.Record();
  EXPECT_EQ(opener.Record(), "https://example.org/x?q=1|");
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
  // The hints name the key a Linux keyboard has.
  EXPECT_EQ(k.Js("document.querySelector('#shortcut-modal table').innerText.indexOf('\u2318')"), -1);
  EXPECT_EQ(k.Js("document.querySelector('.zaru-hint .tag').textContent"), "Ctrl /");
}

TEST(DesktopScript, CollapsedSidebarKeepsItsStateAndItsLabelsOnOneLine) {
  Desk k;
  k.Load("zaru_ask");
  const char* collapsed = "document.querySelector('[data-sidebar]').classList.contains('is-collapsed')";
  EXPECT_EQ(k.Js(collapsed), false);
  k.Js("(document.querySelector('.zaru-burger').click(), 0)");
  EXPECT_EQ(k.Js(collapsed), true);
  // A new document for every page: the state comes back from the program.
  k.Load("zaru");
  EXPECT_TRUE(k.Until(collapsed));
  // Every short label sits on one line, whole.
  const char* one_line =
      "Array.prototype.map.call(document.querySelectorAll('[data-sidebar] .menu-list a'), function(a){"
      " var s=a.querySelector('.zaru-short'); return s.getClientRects().length === 1 &&"
      " a.scrollWidth <= a.clientWidth; })";
  EXPECT_EQ(k.Js(one_line), json::array({true, true, true}));
  k.Load("dev_http_client");
  EXPECT_TRUE(k.Until(collapsed));
  EXPECT_EQ(k.Js(one_line), json::array({true, true, true}));
  k.Shot("sidebar-collapsed");
  k.Js("(document.querySelector('.zaru-burger').click(), 0)");
  k.Load("x-model");
  EXPECT_TRUE(k.Until(std::string("!") + collapsed));
  EXPECT_TRUE(k.Js("zaruSidebarCollapsed('yes')").contains("rejected"));
}

}  // namespace
}  // namespace duitest
