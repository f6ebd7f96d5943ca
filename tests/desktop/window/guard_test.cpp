// The window never leaves the program's pages: foreign addresses go to the
// system browser, and the bridge answers only the program's own documents.
#include "harness.h"
// After the harness: Xlib defines macros such as None.
#include <gdk/gdkx.h>

namespace duitest {
namespace {

TEST(DesktopGuard, ForeignAddressesGoToTheSystemBrowserAndThePageStays) {
  StubOpener opener;
  Desk k;
  k.Load("zaru_ask");
  struct Case {
    const char* how;
    std::string js;
    std::string opened;
  };
  const Case cases[] = {
      {"script", "location.href = 'http://example.org/away?x=1'", "http://example.org/away?x=1|"},
      {"new window", "(function(){var a=document.createElement('a'); a.href='https://example.org/new';"
                     " a.target='_blank'; document.body.appendChild(a);"
                     " a.dispatchEvent(new MouseEvent('click', {bubbles:false})); })()",
       "https://example.org/new|"},
      {"form", "(function(){var f=document.createElement('form'); f.action='https://example.org/form';"
               " f.method='get'; var i=document.createElement('input'); i.name='q'; i.value='1';"
               " f.appendChild(i); document.body.appendChild(f); f.submit();})()",
       "https://example.org/form?q=1|"},
      {"link without the script's help", "(function(){var a=document.createElement('a');"
               " a.href='https://example.org/plain'; document.body.appendChild(a);"
               " a.dispatchEvent(new MouseEvent('click', {bubbles:false})); })()",
       "https://example.org/plain|"},
  };
  for (const auto& c : cases) {
    k.Js("(" + c.js + ", 0)");
    EXPECT_TRUE(opener.WaitFor(c.opened)) << c.how << ": " << opener.Record();
    xvfb::PumpFor(300);
    EXPECT_EQ(k.Js("window.zaruPage"), "zaru_ask") << c.how;
    EXPECT_EQ(k.Js("location.href"), "about:blank") << c.how;
  }
  // Not a web address: refused, and not handed to another program either.
  k.Js("(location.href = 'file:///etc/passwd', 0)");
  xvfb::PumpFor(500);
  EXPECT_EQ(k.Js("window.zaruPage"), "zaru_ask");
  EXPECT_EQ(opener.Record().find("file:"), std::string::npos) << opener.Record();
  // The program's own pages still load and answer.
  k.Load("zaru");
  EXPECT_TRUE(k.Js("noop()").is_null());
}

TEST(DesktopGuard, BridgeRefusesCallsFromAnyOtherDocument) {
  StubOpener opener;
  Desk k;
  k.Load("zaru_ask");
  std::string forged =
      "JSON.stringify(['muroXExternal', ['https://example.org/forged'], 'guessed-token'])";
  // A script that skips the page's functions and talks to the channel itself.
  json direct = k.Js("window.webkit.messageHandlers.__zaru_bind.postMessage(" + forged + ")");
  ASSERT_TRUE(direct.contains("rejected")) << direct.dump();
  EXPECT_NE(direct["rejected"].get<std::string>().find("refused"), std::string::npos) << direct.dump();

  // A document inside the page: no bridge functions, and the channel refuses.
  k.Js("(function(){var f=document.createElement('iframe'); f.srcdoc='<script>"
       "var r={fn: typeof window.muroXExternal};"
       "var h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers.__zaru_bind;"
       "(h ? h.postMessage(JSON.stringify([\\'muroXExternal\\', [\\'https://example.org/frame\\'], null]))"
       " : Promise.reject(new Error(\\'no channel\\')))"
       ".then(function(){r.call=\\'answered\\';}, function(e){r.call=String(e.message||e);})"
       ".then(function(){parent.probe(\\'frame\\', r);});"
       "</script>'; document.body.appendChild(f); return 0;})()");
  json frame = k.WaitProbe("frame");
  EXPECT_EQ(frame["fn"], "undefined") << frame.dump();
  EXPECT_NE(frame["call"], "answered") << frame.dump();

  // The page's own function still works; only its address was opened.
  EXPECT_TRUE(k.Js("muroXExternal('https://example.org/own')").is_null());
  EXPECT_TRUE(opener.WaitFor("https://example.org/own|"));
  EXPECT_EQ(opener.Record(), "https://example.org/own|");
}

// What a right click offers: the native menu, as GTK shows it.
std::vector<std::string> MenuLabels() {
  std::vector<std::string> out;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    GtkWidget* child = GTK_IS_BIN(w) ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
    if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(w)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* i = items; i; i = i->next)
      if (GTK_IS_MENU_ITEM(i->data) && gtk_widget_get_visible(GTK_WIDGET(i->data))) {
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
        out.push_back(label ? label : "");
      }
    g_list_free(items);
    gtk_menu_popdown(GTK_MENU(child));
  }
  g_list_free(tops);
  return out;
}

TEST(DesktopGuard, RightClickOffersOnlyCopyPasteAndSelectAll) {
  Desk k;
  k.Load("zaru_ask");
  xvfb::PumpFor(500);
  std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(k.d->View().Window())));
  // A real right click through the X server at a spot in the page.
  auto right_click = [&](const json& at) {
    auto r = testkit::RunProgram({"/usr/bin/xdotool", "mousemove", "--window", xid, std::to_string(at[0].get<int>()),
                                  std::to_string(at[1].get<int>()), "click", "3"}, {}, 10);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  auto menu_after = [&](const json& at, size_t want) {
    right_click(at);
    std::vector<std::string> labels;
    xvfb::PumpUntil([&] {
      labels = MenuLabels();
      return labels.size() >= want && want > 0;
    }, want ? 10 : 2);
    return labels;
  };
  const char* place = "(function(el){var r=el.getBoundingClientRect();"
                      " return [Math.round(r.left+8), Math.round(r.top+8)];})";
  k.Js("(function(){var t=document.querySelector('textarea'); t.value='some text'; t.focus(); return 0;})()");
  json field = k.Js(std::string(place) + "(document.querySelector('textarea'))");
  EXPECT_EQ(menu_after(field, 3), (std::vector<std::string>{"复制", "粘贴", "全选"}));
  // Selected page text: copying is all there is to do.
  json text = k.Js("(function(){document.activeElement.blur(); var n=document.querySelector('.notification'); var r=document.createRange();"
                   " r.selectNodeContents(n); getSelection().removeAllRanges(); getSelection().addRange(r);"
                   " var b=r.getClientRects()[0]; return [Math.round(b.left+b.width/2), Math.round(b.top+b.height/2)];})()");
  EXPECT_EQ(menu_after(text, 1), std::vector<std::string>{"复制"});

  // A link or the bare page: nothing that fits is left, so no menu at all.
  k.Js("(function(){var a=document.createElement('a'); a.href='https://example.org/'; a.id='lnk';"
       " a.textContent='a link to somewhere'; a.style='position:fixed;left:500px;top:600px;font-size:30px';"
       " document.body.appendChild(a); getSelection().removeAllRanges(); return 0;})()");
  EXPECT_EQ(menu_after(k.Js(std::string(place) + "(document.getElementById('lnk'))"), 0), std::vector<std::string>{});
  EXPECT_EQ(menu_after(json::array({900, 700}), 0), std::vector<std::string>{});
}

}  // namespace
}  // namespace duitest
