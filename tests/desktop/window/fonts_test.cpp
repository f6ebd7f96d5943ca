// Chinese labels and emoji are drawn with fonts that have them: the page's
// font stack, as fontconfig resolves it for the label's own text, names a CJK
// family (colour emoji likewise), and the label is really drawn.
#include "harness.h"
// After the harness: Xlib defines macros such as None.
#include <gdk/gdkx.h>

namespace duitest {
namespace {

// The font that draws `text` from a CSS font-family list, the way the web
// engine picks it: the first named family that is installed and covers the
// text, else fontconfig's match for the generic family.
std::string FontFor(const std::string& css_families, const std::string& text) {
  std::string charset;
  glong n = 0;
  gunichar* cps = g_utf8_to_ucs4_fast(text.c_str(), -1, &n);
  for (glong i = 0; i < n; ++i) {
    char b[16];
    std::snprintf(b, sizeof b, "%s%x", i ? " " : "", cps[i]);
    charset += b;
  }
  g_free(cps);
  std::vector<std::string> families(1);
  for (char c : css_families) {
    if (c == ',') families.emplace_back();
    else if (c != '"' && c != '\'' && !(c == ' ' && families.back().empty())) families.back() += c;
  }
  for (const auto& f : families) {
    if (f == "sans-serif" || f == "serif" || f == "monospace")
      return testkit::RunProgram({"/usr/bin/fc-match", "-f", "%{family}", f + ":charset=" + charset}, {}, 20).out;
    auto r = testkit::RunProgram({"/usr/bin/fc-list", f + ":charset=" + charset, "family"}, {}, 20);
    if (!r.out.empty()) return f;
  }
  return "";
}

TEST(DesktopFonts, ChineseLabelsAndEmojiHaveFontsThatCoverThem) {
  Desk k;
  k.Load("zaru_ask");
  json label = k.Js("(function(){var a=document.querySelector('[data-sidebar] .menu-list a .zaru-full');"
                    " var r=a.getBoundingClientRect(); return {text: a.textContent, family: getComputedStyle(a).fontFamily,"
                    " x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height)};})()");
  ASSERT_EQ(label["text"], "咨询助手") << label.dump();
  std::string family = label["family"];
  EXPECT_NE(family.find("Noto Sans CJK SC"), std::string::npos) << family;
  std::string cjk = FontFor(family, "咨询助手");
  EXPECT_TRUE(cjk.find("CJK") != std::string::npos || cjk.find("WenQuanYi") != std::string::npos) << cjk;
  EXPECT_NE(FontFor(family, "📎📖").find("Emoji"), std::string::npos);

  // The label as drawn: several shades (glyph strokes, anti-aliasing), not
  // the two of a row of empty boxes. The crop stays for a human to look at.
  xvfb::PumpFor(1000);
  std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(k.d->View().Window())));
  std::string shot = (k.tmp / "window.png").string();
  std::string crop = std::string(ZARU_BINARY_DIR) + "/desktop-cjk-label.png";
  ASSERT_EQ(k.Run({"/usr/bin/import", "-window", xid, shot}).status, 0);
  std::string geometry = std::to_string(label["w"].get<int>()) + "x" + std::to_string(label["h"].get<int>()) + "+" +
                         std::to_string(label["x"].get<int>()) + "+" + std::to_string(label["y"].get<int>());
  ASSERT_EQ(testkit::RunProgram({"/usr/bin/convert", shot, "-crop", geometry, "+repage", crop}, {}, 30).status, 0);
  auto colours = testkit::RunProgram({"/usr/bin/convert", crop, "-format", "%k", "info:"}, {}, 30);
  EXPECT_GT(std::atoi(colours.out.c_str()), 8) << geometry;
  k.Shot("cjk");
}

}  // namespace
}  // namespace duitest
