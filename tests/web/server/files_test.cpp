// File routes and pages over real HTTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "web/server/server.h"

namespace {

using wuitest::FakeApp;
using wuitest::Served;

using wuitest::Site;

TEST(Files, StaticSetTypesListingAndMissing) {
  Site s;
  auto js = s.Get("/static/js/htmx.min.js");
  // A Result is false when no response came at all. Asserting here keeps the dereferences below
  // valid.
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // A loose lower bound: it tells the real script from a short error page without tying the test
  // to an exact size.
  EXPECT_GT(js->body.size(), 10000u);

  auto css = s.Get("/static/css/bulma.min.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");

  auto list = s.Get("/static/css/");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_NE(list->body.find(">bulma.min.css</a>"), std::string::npos) << list->body;
  EXPECT_NE(list->body.find(">font-awesome.min.css</a>"), std::string::npos);

  // The icon style sheet finds its fonts relative to itself.
  auto font = s.Get("/static/fonts/fontawesome-webfont.woff2");
  ASSERT_TRUE(font);
  EXPECT_EQ(font->status, 200);

  auto missing = s.Get("/static/nothing.css");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");

  auto ico = s.Get("/favicon.ico");
  ASSERT_TRUE(ico);
  EXPECT_EQ(ico->status, 200);
  // The length 4 is needed because the bytes include NULs; built from the pointer alone, the
  // string would end at the first one and be empty.
  EXPECT_EQ(ico->body.substr(0, 4), std::string("\0\0\1\0", 4));
}

TEST(Files, StaticRangeRequests) {
  Site s;
  auto c = s.served->Client();
  // Both ends of a byte range are inclusive, so 0-9 is ten bytes.
  auto res = c->Get("/static/js/htmx.min.js", httplib::Headers{{"Range", "bytes=0-9"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body.size(), 10u);
}

TEST(Files, NoPathLeavesItsRoot) {
  Site s;
  namespace fs = std::filesystem;
  // Stands outside the served directory. The links made below point from inside to here, so a
  // server that followed them blindly would hand out the planted file.
  testkit::TempDir outside;
  testkit::WriteFile(outside / "secret.txt", "secret");
  testkit::WriteFile(s.app.dir / "inside.txt", "inside");
  fs::create_directory(s.app.dir / "sub");
  fs::create_symlink(outside / "secret.txt", s.app.dir / "link.txt");
  fs::create_directory_symlink(outside.path(), s.app.dir / "linkdir");

  // The positive control: a plain file under the root is served, so the refusals below can't come
  // from a route that serves nothing.
  auto in = s.Get("/cache/inside.txt");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->body, "inside");

  std::string rel = fs::relative(outside / "secret.txt", s.app.dir.path()).string();
  // Mixes plain and percent-encoded dots and slashes, links to a file and to a directory, a
  // doubled slash, and a route that merely shares the "/static" prefix.
  for (std::string p : std::vector<std::string>{"/cache/../" + rel, "/cache/%2e%2e/" + rel, "/cache/sub/..%2f..%2f" + rel,
                        "/cache/link.txt", "/cache/linkdir/secret.txt", "/cache//etc/passwd",
                        "/static/../pages/layout.html", "/static/..%2fpages%2flayout.html", "/staticx/../../etc/passwd"}) {
    auto res = s.Get(p);
    if (!res) continue;  // refused by the HTTP layer is fine too
    // Each marker belongs to one target: the planted file, the system password file and the layout
    // template. Bodies are checked rather than statuses, so the form of a refusal is left open. An
    // error page that echoed a path with "secret.txt" in it would fail here too.
    EXPECT_EQ(res->body.find("secret"), std::string::npos) << p;
    EXPECT_EQ(res->body.find("root:"), std::string::npos) << p;
    EXPECT_EQ(res->body.find("{{> content}}"), std::string::npos) << p;
  }

  auto listing = s.Get("/cache/");
  ASSERT_TRUE(listing);
  EXPECT_NE(listing->body.find(">inside.txt</a>"), std::string::npos);
  // The client does not follow redirects, so the 301 itself is visible. Relative to /cache/sub,
  // "./sub/" resolves to /cache/sub/.
  auto redirect = s.Get("/cache/sub");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->get_header_value("Location"), "./sub/");
}

TEST(Files, LargeCacheFilesWholeAndByRange) {
  Site s;
  std::string big(3 << 20, '\0');
  // A repeating alphabet makes a shifted window show, unless it is off by a multiple of 26. Offset
  // 2000000 leaves remainder 2, so the range below must begin with "c".
  for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
  testkit::WriteFile(s.app.dir / "big.mp4", big);
  auto whole = s.Get("/cache/big.mp4");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
  // A plain boolean check, because EXPECT_EQ would print both three-megabyte strings on failure.
  EXPECT_TRUE(whole->body == big);
  auto part = s.Client()->Get("/cache/big.mp4", httplib::Headers{{"Range", "bytes=2000000-2000009"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, big.substr(2000000, 10));
}

TEST(Files, CacheLogShowsTheLast500Lines) {
  struct Case {
    int lines;
    // Fewer than 500 lines are shown whole. Of 2000 lines the last 500 start at 2000 - 500 + 1 =
    // 1501.
    int first_shown;
  } cases[] = {{10, 1}, {2000, 1501}};
  for (const auto& c : cases) {
    // A new site per case brings its own directory and log, so the cases share no lines.
    Site s;
    // the start-up check's request may be logged after its reply is out: let
    // that record land before the log is replaced
    ASSERT_FALSE(wuitest::LastLogLine(s.app.log_path, "200").empty());
    std::string text;
    for (int i = 1; i <= c.lines; i++) text += "line " + std::to_string(i) + "\n";
    // The logger still has this file open in append mode, so its later records go after the text
    // written here. The request below is logged once its reply is out and so is not expected in
    // the body.
    testkit::WriteFile(s.app.log_path, text);
    auto res = s.Get("/cache/cache.log");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    std::string want;
    for (int i = c.first_shown; i <= c.lines; i++) want += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(res->body, want) << c.lines;
  }
}

TEST(Files, CacheLogMissingIs500Envelope) {
  Site s;
  // Takes away the name while the logger keeps its open handle; a route that opens the log by path
  // finds nothing there.
  std::filesystem::remove(s.app.log_path);
  auto res = s.Get("/cache/cache.log");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_NE(res->body.find("\"code\":-100"), std::string::npos);
}

TEST(Pages, TitleNavAndTrustedStyle) {
  Site s;
  for (const char* p : {"/index.html", "/fanyi.html", "/text-enhancement-tool.html", "/mysterious/zero.html"}) {
    auto res = s.Get(p);
    ASSERT_TRUE(res) << p;
    EXPECT_EQ(res->status, 200) << p;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res->body.find("<title>ZaruAI v6.2.2</title>"), std::string::npos) << p;
    EXPECT_NE(res->body.find("href=\"/t/temp-drop.html\""), std::string::npos) << p;  // the navigation bar
    EXPECT_NE(res->body.find("id=\"global-stop-btn\""), std::string::npos) << p;
    // Bulma inserted raw, not escaped.
    EXPECT_NE(res->body.find(".button{"), std::string::npos) << p;
    // Style sheets use ">" in child selectors, so escaping the inserted CSS would leave "&gt;" in
    // the page. The check covers the whole body: text on these pages that holds an escaped ">"
    // would fail it as well.
    EXPECT_EQ(res->body.find("&gt;"), std::string::npos) << p;
    EXPECT_NE(res->body.find("window.stopGEN"), std::string::npos) << p;
  }
  auto zero = s.Get("/mysterious/zero.html");
  EXPECT_NE(zero->body.find("data-endpoint=\"/api/my/chat_stream\""), std::string::npos);
  auto bulma = s.Get("/staticx/bulma");
  ASSERT_TRUE(bulma);
  EXPECT_NE(bulma->body.find("href=\"/static/bulma-kit\""), std::string::npos);
  EXPECT_EQ(bulma->body.find("zaruNavMenu"), std::string::npos);  // no navigation bar
}

TEST(Pages, CantoneseOnlyForAHunyuanModel) {
  struct Case {
    const char* desc;  // null = no model
    bool cantonese;
  } cases[] = {{nullptr, false}, {"qwen2 0.5B", false}, {"hunyuan-dense 7B", true}};
  for (const auto& c : cases) {
    // A null description leaves the app without a model, and the page must still render.
    Site s(c.desc);
    auto res = s.Get("/fanyi.html");
    ASSERT_TRUE(res);
    // Compares presence with the expected flag, so one line covers both outcomes. The fallback
    // text keeps a null pointer out of the stream.
    EXPECT_EQ(res->body.find("data-lang=\"Cantonese\"") != std::string::npos, c.cantonese) << (c.desc ? c.desc : "none");
    // Arabic is expected in every case, which proves the language list was rendered when Cantonese
    // is absent.
    EXPECT_NE(res->body.find("data-lang=\"Arabic\""), std::string::npos);
  }
}

}  // namespace
