// The whole route tree over real HTTP on loopback, with a fake application.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "web/middleware/vars.h"
#include "web/server/server.h"

namespace {

using wuitest::FakeApp;
using wuitest::Served;

using wuitest::Site;
// Sends HTTP requests to the complete site and checks both the replies and the calls that reached
// the fake application. Site brings up a server around a FakeApp, whose token count and delay a
// test sets before its request and whose recorded calls it reads afterwards; tests that need
// special handlers or time-outs serve their own Router instead. Lines turns a streamed body into
// one JSON value per newline-terminated line and records a failure for an unterminated tail.
// Several tests overlap a request with other work, so their waits and token pacing belong
// together.
std::vector<nlohmann::json> Lines(const std::string& body) {
  std::vector<nlohmann::json> out;
  size_t i = 0;
  while (i < body.size()) {
    size_t j = body.find('\n', i);
    EXPECT_NE(j, std::string::npos) << "unterminated line in " << body;
    if (j == std::string::npos) break;
    out.push_back(nlohmann::json::parse(body.substr(i, j - i)));
    i = j + 1;
  }
  return out;
}

TEST(Server, BodyWithoutContentTypeIsTheExact400) {
  Site s;
  httplib::Headers none;
  auto res = s.Client()->Post("/api/ai/chat_stream", none, std::string(R"({"message":"hi","more":[]})"), "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body,
            "{\"code\":2,\"msg\":\"Invalid request content or format\",\"data\":\"render: unable to automatically "
            "decode the request content type\"}\n");
  // The request is refused while its body is being decoded, before anything is asked of the
  // application.
  EXPECT_TRUE(s.app.Calls().empty());
}

TEST(Server, WrongMethodIs405WithAllowAndNoBody) {
  Site s;
  auto res = s.Client()->Get("/api/ai/chat_stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(res->get_header_value("Allow"), "POST");
  EXPECT_EQ(res->body, "");
}

TEST(Server, UnknownPathsGetThe404PageWithStatus200) {
  Site s;
  // One path at the top level, one below the API prefix and one under /t/, so a group that fell
  // back to a different not-found reply would show up.
  for (const char* path : {"/nothing-here", "/api/ai/nothing", "/t/not-a-page.html"}) {
    auto res = s.Client()->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_NE(res->body.find("<title>ZaruAI v6.2.2</title>"), std::string::npos) << path;
    EXPECT_NE(res->body.find("404"), std::string::npos) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST(Server, DebugVarsCountsItsOwnCalls) {
  Site s;
  // The lambda returns a value, which rules out ASSERT macros inside it, as they need a void
  // function.
  auto read = [&] {
    auto res = s.Client()->Get("/debug/vars/");
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto j = nlohmann::json::parse(res->body);
    EXPECT_TRUE(j.contains("cmdline"));
    EXPECT_TRUE(j["memstats"].contains("rss_bytes"));
    return j["0x439f99.calls"].get<int64_t>();
  };
  int64_t a = read();
  int64_t b = read();
  // Only the difference is compared, so the result does not depend on what the counter held before
  // the test.
  EXPECT_EQ(b, a + 1);
}

// A page whose name was rebound to 127.0.0.1 cannot read the diagnostics.
TEST(Server, DiagnosticsCheckTheHostHeader) {
  Site s;
  std::string port = std::to_string(s.served->port());
  // The name must match as a whole once the port is taken off: "localhost.evil.example" starts
  // with an allowed name and is still refused. The bracketed IPv6 form has colons of its own, so
  // cutting at the first colon would break it.
  struct Case {
    std::string host;
    int status;
  } cases[] = {{"evil.example:" + port, 403}, {"localhost.evil.example", 403}, {"localhost:" + port, 200},
               {"127.0.0.1:" + port, 200},     {"[::1]:" + port, 200}};
  for (auto& c : cases) {
    // An explicit Host header stands in for the client's own; the connection itself still goes to
    // the test server.
    auto res = s.Client()->Get("/debug/vars/", {{"Host", c.host}});
    ASSERT_TRUE(res) << c.host;
    EXPECT_EQ(res->status, c.status) << c.host;
  }
}

TEST(Server, DiagnosticsPages) {
  Site s;
  // Each page is recognised by one fragment of its body. The two entries with seconds=1 sample for
  // that long, so they dominate the running time of this test.
  struct Case {
    const char* path;
    const char* has;
  } cases[] = {{"/debug/pprof/", "href=\"heap\""},        {"/debug", "href=\"threads\""},
               {"/debug/pprof/heap", "rss_bytes: "},       {"/debug/pprof/threads", "threads: "},
               {"/debug/pprof/symbol", "num_symbols: 1"},  {"/debug/pprof/profile?seconds=1", "CPU time over 1 s"},
               {"/debug/pprof/trace?seconds=1", "\"threads\""}, {"/debug/charts/", "EventSource('stream')"}};
  for (const auto& c : cases) {
    auto res = s.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_NE(res->body.find(c.has), std::string::npos) << c.path << ": " << res->body.substr(0, 300);
  }
  auto cmd = s.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmd);
  // The server runs inside the test process, so the command line shown is the test binary's own;
  // renaming the binary breaks this check.
  EXPECT_NE(cmd->body.find("test_web_server"), std::string::npos);
  // The live feed pushes its first sample at once.
  std::string first;
  httplib::Request req;
  req.method = "GET";
  req.path = "/debug/charts/stream";
  // The feed is open-ended, so the receiver has to end it: returning false makes the client drop
  // the connection. A blank line closes an event, which is why the search is for two newlines.
  req.content_receiver = [&](const char* d, size_t n, uint64_t, uint64_t) {
    first.append(d, n);
    return first.find("\n\n") == std::string::npos;  // stop after one event
  };
  // The result is ignored because a receive stopped by the receiver counts as a failed request.
  s.Client()->send(req);
  EXPECT_EQ(first.rfind("data: {", 0), 0u) << first;
  EXPECT_NE(first.find("\"rss_mb\""), std::string::npos);
}

TEST(Server, ChatStreamsOneLinePerTokenAfterAnEmptyPrefix) {
  Site s;
  s.app.tokens = 3;
  auto res = s.Client()->Post("/api/ai/chat_stream",
                              R"({"message":"hi","more":[{"role":"user","content":"a<b"},{"ROLE":"assistant","Content":"ok"}]})",
                              "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  // The stream opens with an empty content line before the first token, so three tokens give four
  // lines.
  EXPECT_EQ(res->body, "{\"content\":\"\"}\n{\"content\":\"t0\"}\n{\"content\":\"t1\"}\n{\"content\":\"t2\"}\n");
  auto calls = s.app.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "ask_anything");
  // Calls are keyed by the client's address, which is what lets a second chat from the same
  // address end the first.
  EXPECT_EQ(calls[0].page_key, "127.0.0.1");
  EXPECT_EQ(calls[0].max_tokens, 198000);
  EXPECT_EQ(calls[0].payload["question"], "hi");
  // Present as an empty array even though the request named no images; the ask_zero call leaves
  // the key out altogether.
  EXPECT_EQ(calls[0].payload["images"], nlohmann::json::array());
  // Keys of the incoming history are matched without regard to case ("ROLE", "Content") and passed
  // on with a capital first letter. The "<" reaches the application unescaped.
  EXPECT_EQ(calls[0].payload["history"],
            nlohmann::json::parse(R"([{"Role":"user","Content":"a<b"},{"Role":"assistant","Content":"ok"}])"));
}

TEST(Server, ZeroChatUsesAskZeroWithoutImages) {
  Site s;
  s.app.tokens = 1;
  auto res = s.Client()->Post("/api/my/chat_stream", R"({"message":"q"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"content\":\"\"}\n{\"content\":\"t0\"}\n");
  auto calls = s.app.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "ask_zero");
  EXPECT_FALSE(calls[0].payload.contains("images"));
}

TEST(Server, KrStreamPicksToolbarOrTranslation) {
  // Only the four known actions, in exact lower case, select the toolbar, and each has its own
  // opening line. Everything else becomes a translation: "ft-copy" is not one of the four, and
  // "FT-POLISH" fails on its case and goes to French. A missing language is passed on as an empty
  // target.
  struct Case {
    std::string body, cap, first;
    nlohmann::json payload;
  } cases[] = {
      {R"({"kr_text":"x","kr_action":"ft-polish"})", "kr_tool_bar", "▷ 正在润色...\n", {{"text", "x"}, {"way", "ft-polish"}}},
      {R"({"kr_text":"x","kr_action":"ft-explain"})", "kr_tool_bar", "▷ 正在解读...\n", {{"text", "x"}, {"way", "ft-explain"}}},
      {R"({"kr_text":"x","kr_action":"ft-summarize"})", "kr_tool_bar", "▷ 正在总结...\n", {{"text", "x"}, {"way", "ft-summarize"}}},
      {R"({"kr_text":"x","kr_action":"ft-key-points"})", "kr_tool_bar", "▷ 正在提取要点...\n", {{"text", "x"}, {"way", "ft-key-points"}}},
      {R"({"kr_text":"x","kr_action":"ft-copy"})", "text_translate", "▷ ", {{"source", "x"}, {"target", ""}}},
      {R"({"kr_text":"x","kr_lang":"French","kr_action":"FT-POLISH"})", "text_translate", "▷ ", {{"source", "x"}, {"target", "French"}}},
      {R"({"kr_text":"x","kr_lang":"English"})", "text_translate", "▷ ", {{"source", "x"}, {"target", "English"}}},
  };
  Site s;
  // With no tokens the opening line is the whole reply, so exactly one line is expected per case.
  s.app.tokens = 0;
  size_t n = 0;
  for (const auto& c : cases) {
    auto res = s.Client()->Post("/api/ai/kr_stream", c.body, "application/json");
    ASSERT_TRUE(res) << c.body;
    auto lines = Lines(res->body);
    ASSERT_EQ(lines.size(), 1u) << c.body;
    EXPECT_EQ(lines[0]["content"], c.first) << c.body;
    auto calls = s.app.Calls();
    // One Site serves all the cases and its call list keeps growing, so the count must rise by one
    // each time and the last entry belongs to the current case.
    ASSERT_EQ(calls.size(), ++n);
    EXPECT_EQ(calls.back().name, c.cap) << c.body;
    EXPECT_EQ(calls.back().payload, c.payload) << c.body;
  }
}

TEST(Server, NoModelAnswers500WithTheReasonAndCallsNothing) {
  Site s(nullptr);
  auto res = s.Client()->Post("/api/ai/chat_stream", R"({"message":"hi","more":[]})", "application/json");
  ASSERT_TRUE(res);
  // The problem is found before streaming starts, so the status can still say 500 and the body is
  // a single envelope. A failure after the first line can only be reported inside the stream, as
  // in the cancelled chat further down.
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "{\"code\":-100,\"msg\":\"Internal server error\",\"data\":\"模型文件路径为空，请前往配置页面进行配置\"}\n");
  EXPECT_TRUE(s.app.Calls().empty());
}

TEST(Server, StopGenAlwaysSucceeds) {
  Site s;
  // No generation is running at this point, and stopping must still report success.
  auto res = s.Client()->Post("/api/ai/stop_gen", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"code\":0,\"msg\":\"success\"}\n");
}

// Tokens must reach the client while the call is still running, also for a
// client that accepts compressed replies.
TEST(Server, TokensArriveWhileTheCallRuns) {
  Site s;
  s.app.tokens = 20;
  // Twenty tokens at 50 ms make the call last about a second, long enough to tell live delivery
  // from a reply held back until the end.
  s.app.delay_ms = 50;
  std::string got;
  int pieces_seen_while_running = 0;
  httplib::Request req;
  req.method = "POST";
  req.path = "/api/ai/chat_stream";
  req.set_header("Content-Type", "application/json");
  req.set_header("Accept-Encoding", "gzip, deflate, br");  // as browsers send it
  req.body = R"({"message":"hi"})";
  req.content_receiver = [&](const char* d, size_t n, uint64_t, uint64_t) {
    got.append(d, n);
    // Counts pieces that arrive while the fake call is still active and a token has already come
    // through. If the reply were buffered, for instance by compression, the token text would first
    // show up after the call had ended and the count would stay at zero.
    if (s.app.Running() > 0 && got.find("t1") != std::string::npos) pieces_seen_while_running++;
    return true;
  };
  auto r2 = s.Client()->send(req);
  ASSERT_TRUE(r2);
  EXPECT_GT(pieces_seen_while_running, 0);
  // The last of the twenty tokens, t0 to t19, shows that the stream was also delivered to its end.
  EXPECT_NE(got.find("{\"content\":\"t19\"}\n"), std::string::npos);
}

TEST(Server, SecondChatFromTheSameAddressEndsTheFirst) {
  Site s;
  // Left alone, this stream would take 400 × 20 ms, about 8 seconds, which leaves ample time to
  // interrupt it.
  s.app.tokens = 400;
  s.app.delay_ms = 20;
  std::string first;
  std::thread t([&] {
    auto res = s.Client()->Post("/api/ai/chat_stream", R"({"message":"one"})", "application/json");
    if (res) first = res->body;
  });
  // Waits up to 5 seconds for the first call to begin. The further 100 ms lets some tokens go out,
  // so the cancellation falls in the middle of the stream and not before it.
  for (int i = 0; i < 500 && s.app.Running() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Changed between the two requests so that the second chat is short and yields exactly t0 and
  // t1.
  s.app.SetPace(2, 0);
  auto second = s.Client()->Post("/api/ai/chat_stream", R"({"message":"two"})", "application/json");
  // Must come before the assertion and before first is read: the thread writes that string, and
  // returning early with a joinable thread would terminate the process.
  t.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "{\"content\":\"\"}\n{\"content\":\"t0\"}\n{\"content\":\"t1\"}\n");
  auto lines = Lines(first);
  // At least the empty opening line and the final error line.
  ASSERT_GE(lines.size(), 2u);
  // A complete run would give 401 lines; at 20 ms a token, a prompt cancellation leaves only a
  // handful.
  EXPECT_LT(lines.size(), 100u) << "the first stream ran on";
  // Cancelled after streaming began: the error envelope is the last line.
  EXPECT_EQ(lines.back()["code"], -100);
  EXPECT_EQ(lines.back()["data"], "context canceled");
}

TEST(Server, RequestLogRecordHasGroupsAndLevelByStatus) {
  Site s;
  auto c = s.Client();
  httplib::Headers h = {{"X-Request-Id", "abc-1"}, {"Referer", "http://x/"}};
  ASSERT_TRUE(c->Post("/api/ai/chat_stream?x=1", h, "{}", "text/plain"));
  // The record may be written after the client already has its reply, so the log gets a moment
  // before it is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string line = wuitest::LastLogLine(s.app.log_path, "400");
  ASSERT_FALSE(line.empty());
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["msg"], "400: Bad Request");
  // The level follows the status: a 400 logs as WARN, while the 200 further down logs as INFO.
  EXPECT_EQ(j["level"], "WARN");
  // An id sent by the client is kept. The later request sends none, so the server makes one up.
  EXPECT_EQ(j["id"], "abc-1");
  EXPECT_EQ(j["request"]["method"], "POST");
  EXPECT_EQ(j["request"]["path"], "/api/ai/chat_stream");
  // The query is logged apart from the path, which is why the path above has no "?x=1".
  EXPECT_EQ(j["request"]["query"], "x=1");
  EXPECT_EQ(j["request"]["route"], "/api/ai/chat_stream");
  EXPECT_EQ(j["request"]["ip"], "127.0.0.1");
  EXPECT_EQ(j["request"]["referer"], "http://x/");
  EXPECT_EQ(j["response"]["status"], 400);
  EXPECT_GT(j["response"]["length"].get<int>(), 10);
  EXPECT_TRUE(j["response"]["latency"].is_number_integer());
  EXPECT_FALSE(j.contains("user_agent"));

  ASSERT_TRUE(c->Get("/index.html"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto ok = nlohmann::json::parse(wuitest::LastLogLine(s.app.log_path, "200"));
  EXPECT_EQ(ok["level"], "INFO");
  EXPECT_NE(ok["id"].get<std::string>().find("-0000"), std::string::npos);  // prefix-counter form
}

TEST(Server, AFaultIs500WithNoBodyAndTheNextRequestIsServed) {
  FakeApp app;
  http::Router r;
  // Installed before the routes, in the order the test relies on for both handlers to be covered.
  web::UseMiddleware(r, app);
  r.Get("/boom", [](http::Request&, http::Response& w) {
    // Written before the throw, yet the reply has no body: output of a handler that does not
    // stream is held back until it returns, so a fault can still discard it and set the status to
    // 500.
    w.Write("partial");
    throw std::runtime_error("kaput");
  });
  r.Get("/fine", [](http::Request&, http::Response& w) { w.Write("ok"); });
  Served s(r.RootPtr());
  auto bad = s.Client()->Get("/boom");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  EXPECT_EQ(bad->body, "");
  // A second request shows that the exception was contained and the server keeps serving.
  auto good = s.Client()->Get("/fine");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->body, "ok");
}

}  // namespace

namespace {

// A raw loopback connection to `port`; -1 when it fails.

// "0s" is no time-out at all: streams go out and a request that arrives in
// pieces is read whole.
TEST(Server, ZeroTimeoutsMeanNone) {
  http::Router r;
  r.Get("/stream", [](http::Request&, http::Response& w) {
    w.Stream([&w] {
      for (const char* piece : {"one\n", "two\n", "three\n"}) w.Write(piece);
    });
  });
  r.Post("/echo", [](http::Request& req, http::Response& w) {
    std::string body;
    base::Error err = req.ReadBody(&body);
    w.Write(err ? "error: " + err.message() : body);
  });
  using std::chrono::milliseconds;
  // Zero for all three time-outs. Taken literally as a deadline, it would expire at once and break
  // both requests below.
  Served s(r.RootPtr(), {milliseconds(0), milliseconds(0), milliseconds(0)});
  auto streamed = s.Client()->Get("/stream");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(streamed->body, "one\ntwo\nthree\n");

  int fd = wuitest::Dial(s.port());
  ASSERT_GE(fd, 0);
  // Announces five body bytes but carries only "he"; the rest follows after a pause, so the server
  // has to wait in the middle of the body. Connection: close makes it hang up afterwards, which
  // ends the receive loop below.
  std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhe";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(::send(fd, "llo", 3, MSG_NOSIGNAL), 3);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(n));
  ::close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  // The body is the last five bytes of the reply, so the headers need no parsing.
  EXPECT_EQ(reply.substr(reply.size() - 5), "hello") << reply;
}

}  // namespace

namespace {

// A handler can tell that its client hung up without reading the body.
TEST(Server, ClientGoneSeesAHangUp) {
  // Holds -1 while the handler is still waiting, then 1 if it noticed the hang-up or 0 if it gave
  // up.
  std::atomic<int> seen{-1};
  std::atomic<bool> entered{false};
  http::Router r;
  r.Post("/wait", [&](http::Request& req, http::Response& w) {
    entered = true;
    bool gone = false;
    // Polls every 20 ms for at most about 10 seconds, so a hang-up that goes unnoticed fails the
    // test instead of blocking it.
    for (int i = 0; i < 500 && !(gone = req.ClientGone()); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = gone ? 1 : 0;
    w.Write("late");
  });
  // Declared after the router and the flags its handler refers to, so it is destroyed before them.
  Served s(r.RootPtr());
  int fd = wuitest::Dial(s.port());
  ASSERT_GE(fd, 0);
  // The body is sent in full but the handler never reads it, so a hang-up has to be noticed even
  // with request data outstanding.
  std::string req = "POST /wait HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  for (int i = 0; i < 500 && !entered; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(entered);
  // Leaves time for several polls with the connection open, so a check that reports every idle
  // client as gone is caught by the next expectation.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(seen.load(), -1) << "gone while the client was still there";
  ::close(fd);
  // Waits up to 10 seconds for the handler to store its verdict after the close.
  for (int i = 0; i < 1000 && seen < 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(seen.load(), 1);
}

}  // namespace
