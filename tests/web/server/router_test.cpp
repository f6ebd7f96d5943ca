// Router, envelope, htmx trigger, minifier and settings.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "web/http/router.h"
#include "web/responses/envelope.h"
#include "web/responses/html.h"
#include "fixture.h"
#include "web/responses/htmx.h"
#include "web/server/server.h"
#include "web/server/settings.h"

namespace {

using wuitest::Served;

// Checks the web layer's building blocks one at a time: router, response envelope, htmx trigger
// header, HTML minifier, settings reader and start-up. Routing cases register handlers, serve the
// router's root through Served and compare the replies an HTTP client gets. Say supplies handlers
// that write a tag, the matched pattern and the wildcard remainder, so the body shows which route
// won. The other cases call functions directly, and the two that reach web::Run put their
// configuration into the environment before the call.
http::Handler Say(std::string text) {
  return [text](http::Request& r, http::Response& w) { w.Write(text + " " + r.RoutePattern() + " " + r.Param("*")); };
}

TEST(Router, NestingWildcardsPrecedenceAnd405) {
  http::Router r;
  // Prefixes and the PUT pattern are given without slashes here; the router must join them with
  // single ones, so "x", "deep" and "item" answer at /x/deep/item.
  r.Route("x", [](http::Router& r) {
    r.Get("/a", Say("xa"));
    r.Route("deep", [](http::Router& r) { r.Handle("PUT", "item", Say("deep")); });
  });
  r.Route("", [](http::Router& r) {
    r.Get("/", Say("root"));
    r.Get("/files/*", Say("files"));
    // Registered after the wildcard that also covers this path, yet it has to win: a literal
    // pattern beats the wildcard whatever the order of registration.
    r.Get("/files/special.log", Say("special"));
    r.Get("/u/{id}", [](http::Request& r, http::Response& w) { w.Write("user " + r.Param("id")); });
    r.Post("/both", Say("post"));
    r.Delete("/both", Say("delete"));
  });
  Served s(r.RootPtr());
  auto c = s.Client();
  struct Case {
    std::string method, path;
    int status;
    std::string body, allow;
  } cases[] = {
      {"GET", "/x/a", 200, "xa /x/a ", ""},
      {"PUT", "/x/deep/item", 200, "deep /x/deep/item ", ""},
      {"GET", "/", 200, "root / ", ""},
      {"GET", "/files/a/b.txt", 200, "files /files/* a/b.txt", ""},
      {"GET", "/files/", 200, "files /files/* ", ""},
      {"GET", "/files/special.log", 200, "special /files/special.log ", ""},
      {"GET", "/u/42", 200, "user 42", ""},
      {"GET", "/both", 405, "", "POST, DELETE"},
      {"PUT", "/x/a", 405, "", "GET"},
      {"GET", "/files", 404, "404 page not found\n", ""},
      {"GET", "/u/", 404, "404 page not found\n", ""},
  };
  for (const auto& k : cases) {
    // A hand-built request lets one loop send whatever method the case names.
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    auto res = c->send(req);
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.method << " " << k.path;
    EXPECT_EQ(res->body, k.body) << k.method << " " << k.path;
    EXPECT_EQ(res->get_header_value("Allow"), k.allow) << k.method << " " << k.path;
  }
}

TEST(Router, NotFoundIsInheritedBySubRouters) {
  http::Router r;
  r.Route("api", [](http::Router& r) { r.Get("/x", Say("x")); });
  // Set after the sub-router was created, so inheritance must not depend on the order of the two
  // calls. The handler sets no status, hence the 200 expected below.
  r.NotFound([](http::Request&, http::Response& w) { w.Write("mine"); });
  Served s(r.RootPtr());
  for (const char* p : {"/nope", "/api/nope"}) {
    auto res = s.Client()->Get(p);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << p;
    EXPECT_EQ(res->body, "mine") << p;
  }
}

TEST(Router, ProgrammingFaultsStopStartUp) {
  http::Router r;
  // Caught by hand rather than with EXPECT_THROW because the message is checked as well as the
  // type.
  try {
    r.Handle("OPTIONS", "/x", Say("x"));
    FAIL() << "no fault";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Invalid method OPTIONS");
  }
  // Method names are matched with their case, so lower-case "get" is a fault too.
  EXPECT_THROW(r.Handle("get", "/x", Say("x")), std::logic_error);
  EXPECT_EQ(r.Pop().message(), "empty stack");
  // Nest opens one level and one Pop closes it; the second Pop finds nothing left. Unlike a bad
  // method, this is reported through a returned error, not an exception.
  r.Nest("a");
  EXPECT_TRUE(r.Pop().ok());
  EXPECT_EQ(r.Pop().message(), "empty stack");
}

TEST(Router, PrintRoutesListsFullPatternsAndTheBanner) {
  http::Router r;
  r.Route("api/ai", [](http::Router& r) { r.Post("/chat_stream", Say("")); });
  r.Get("/index.html", Say(""));
  testing::internal::CaptureStdout();
  http::PrintRoutes(r.Root());
  std::string out = testing::internal::GetCapturedStdout();
  // A search limited to position 0 tests for a prefix. Routes print in the order they were
  // registered, nested ones with their full path, and the method is padded so that paths start in
  // the tenth column.
  EXPECT_EQ(out.rfind("\n=== Registered Routes ===\nPOST     /api/ai/chat_stream\nGET      /index.html\n", 0), 0u) << out;
  EXPECT_NE(out.find("/_  __/"), std::string::npos) << out;  // slant's T
}

TEST(Envelope, EscapesHtmlAndOmitsNullData) {
  // The three bytes are U+2028 in UTF-8. It is escaped along with the HTML characters, so the
  // encoded text can stand inside a page or script.
  EXPECT_EQ(responses::EncodeJSON(responses::Json{{"a", "<b>&\xE2\x80\xA8"}}), R"({"a":"\u003cb\u003e\u0026\u2028"})");
  EXPECT_EQ((responses::APIResponse{0, "success", nullptr}.ToJson().dump()), R"({"code":0,"msg":"success"})");
  EXPECT_EQ((responses::Download{"a.png", "/cache/x.png"}.ToJson().dump()), R"({"downloadName":"a.png","downloadUrl":"/cache/x.png"})");
}

TEST(Hx, ShowErrorSetsTheTrigger) {
  http::Response w;
  responses::ShowError(w, "bad");
  EXPECT_EQ(w.Header("HX-Trigger"), R"({"showError":{"data":"bad"}})");
  // Reuses the same response: the new trigger has to replace the old one. Quote, backslash and
  // newline become JSON escapes, so no raw line break gets into the header.
  responses::ShowError(w, "a\"b\\c\n");
  EXPECT_EQ(w.Header("HX-Trigger"), R"({"showError":{"data":"a\"b\\c\n"}})");
}

TEST(Minify, ConservativeRules) {
  // White space that contains a line break shrinks to one newline, while spaces within a line
  // stay, as in "a   b". Plain comments go and conditional ones stay. Content of pre, textarea,
  // script and style, and quoted attribute values, pass through untouched, with tag names matched
  // in either case.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<p>\n    a   b\n  </p>", "<p>\na   b\n</p>"},
      {"<div><!-- gone --><b>x</b> <i>y</i></div>", "<div><b>x</b> <i>y</i></div>"},
      {"<!--[if IE]>x<![endif]-->", "<!--[if IE]>x<![endif]-->"},
      {"<pre>\n  keep\n    me</pre>", "<pre>\n  keep\n    me</pre>"},
      {"<textarea>\n  t  </textarea>", "<textarea>\n  t  </textarea>"},
      {"<script>\n  var s = '<!-- x -->';\n  if (a < b) {}\n</script>", "<script>\n  var s = '<!-- x -->';\n  if (a < b) {}\n</script>"},
      {"<style>\n a > b { }\n</style>", "<style>\n a > b { }\n</style>"},
      {"<a title=\"x\n   y > z\">k</a>", "<a title=\"x\n   y > z\">k</a>"},
      {"<PRE>\n  x</PRE>\n\n  <p>", "<PRE>\n  x</PRE>\n<p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(responses::Minify(c.in), c.out) << c.in;
}

TEST(Settings, DefaultsOverridesAndBadValues) {
  std::map<std::string, std::string> env;
  // Captures env by reference, so assigning a new map below changes what the next ReadSettings
  // sees. A missing key gives null, as getenv does.
  auto get = [&](const char* k) -> const char* {
    auto it = env.find(k);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  web::Settings s;
  ASSERT_FALSE(web::ReadSettings(&s, get));
  EXPECT_EQ(s.Web.APIHost, "0.0.0.0:62026");
  EXPECT_EQ(s.Web.ReadTimeout, std::chrono::seconds(50));
  EXPECT_EQ(s.Web.WriteTimeout, std::chrono::seconds(900));
  EXPECT_EQ(s.Web.IdleTimeout, std::chrono::seconds(120));
  env = {{"APP_WEB_API_HOST", "127.0.0.1:9000"}, {"APP_WEB_READ_TIMEOUT", "1m30s"}, {"APP_WEB_IDLE_TIMEOUT", "1.5h"},
         {"APP_WEB_WRITE_TIMEOUT", "250ms"}};
  ASSERT_FALSE(web::ReadSettings(&s, get));
  EXPECT_EQ(s.Web.APIHost, "127.0.0.1:9000");
  // Units add up: 1m30s is 60 + 30 = 90 seconds. Fractions work too, so 1.5h below is 90 minutes.
  EXPECT_EQ(s.Web.ReadTimeout, std::chrono::seconds(90));
  EXPECT_EQ(s.Web.IdleTimeout, std::chrono::minutes(90));
  EXPECT_EQ(s.Web.WriteTimeout, std::chrono::milliseconds(250));
  // Among these, "10" lacks a unit, "5x" has an unknown one and "1..2s" has two decimal points.
  // Each error must start with the variable's name.
  for (const char* bad : {"abc", "10", "5x", "", "1..2s"}) {
    env = {{"APP_WEB_READ_TIMEOUT", bad}};
    auto err = web::ReadSettings(&s, get);
    EXPECT_TRUE(err) << bad;
    EXPECT_EQ(err.message().rfind("APP_WEB_READ_TIMEOUT: time: ", 0), 0u) << err.message();
  }
}

TEST(RunDeathTest, BadConfigEndsTheProcessWithStatus1) {
  // This style runs the test binary again for the dying statement instead of only forking. The
  // variable is set in that child, so later tests do not see it.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  wuitest::FakeApp app;
  EXPECT_EXIT(
      {
        setenv("APP_WEB_READ_TIMEOUT", "abc", 1);
        web::Run(app);
      },
      testing::ExitedWithCode(1), "error: bad config - APP_WEB_READ_TIMEOUT: time: invalid duration \"abc\"");
}

TEST(Run, ListenFailureIsReportedAndRunReturns) {
  // Hold a loopback port so the server cannot have it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  // The zeroed address asked for port 0, which lets the kernel choose a free one; this reads back
  // the choice so Run can be pointed at it.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  setenv("APP_WEB_API_HOST", addr.c_str(), 1);
  wuitest::FakeApp app;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  // Called on the test's own thread: if a failed listen did not make Run return, the test would
  // hang here.
  web::Run(app);
  std::string err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  // Undone before the expectation, so a failure cannot leave the setting behind for later tests.
  unsetenv("APP_WEB_API_HOST");
  close(fd);
  EXPECT_NE(err.find("HTTP server error: listen tcp " + addr + ": bind: address already in use"), std::string::npos) << err;
}

}  // namespace
