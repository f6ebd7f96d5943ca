// The audio and Chinese endpoints over real HTTP on loopback, with the real
// espeak-ng, ffmpeg, whisper.cpp and OpenCC.
#include "web/endpoints/audio/routes.h"

#include <filesystem>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/audio/slow_tool.h"
#include "testkit/audio/tool_app.h"
#include "testkit/audio/without_ffmpeg.h"
#include "capabilities/audio_extract.h"
#include "media/speech/say.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// Directory order is unspecified, so the tests compare this list only with one name or with an
// empty list. The names are gathered before returning, so a caller may delete the files while it
// walks the result.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// What espeak-ng with `voice` and then ffmpeg make of `text`, done by hand.
std::string ByHand(const testkit::TempDir& tmp, const std::string& voice, const std::string& text) {
  // The text reaches espeak-ng through a file and stdin, so its punctuation never appears on a
  // command line.
  testkit::WriteFile(tmp / "in.txt", text);
  // With sh -c, the arguments after the script become $0, $1 and $2: here the voice, the wav path
  // and the text path. They expand inside quotes, so the shell does not split them.
  auto wav = testkit::RunProgram({"/bin/sh", "-c",
                                  "/usr/bin/espeak-ng -v \"$0\" -w \"$1\" --stdin < \"$2\"", voice,
                                  (tmp / "hand.wav").string(), (tmp / "in.txt").string()});
  // ASSERT needs a void function, so a failed step is only recorded here and the function runs on
  // to its return.
  EXPECT_EQ(wav.status, 0) << wav.err;
  auto mp3 = testkit::RunProgram({"/usr/bin/ffmpeg", "-loglevel", "error", "-i", (tmp / "hand.wav").string(), "-y",
                                  (tmp / "hand.mp3").string()});
  EXPECT_EQ(mp3.status, 0) << mp3.err;
  return testkit::ReadFile(tmp / "hand.mp3");
}

// app is declared before served because the route lambda uses it. Members are destroyed in reverse
// order, so the server goes away while app is still alive.
class TextToMP3 : public ::testing::Test {
 protected:
  audiotest::ToolApp app;
  audiotest::Served served{[this](http::Router& r) { r.Route("api/tool", [this](http::Router& r) { audio_endpoints::Register(r, app); }); }};

  // Returns a null Json when no reply came, and parses the body even if the status is wrong. A
  // body that is not JSON makes parse throw, which also fails the test.
  Json Post(const std::string& body, int want_status) {
    auto res = served.Client()->Post("/api/tool/text_to_mp3", body, "application/json");
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, want_status) << res->body;
    return Json::parse(res->body);
  }
};

TEST_F(TextToMP3, PicksTheVoiceByScriptAndLeavesOnlyTheMP3) {
  struct Case {
    std::string text, locale;
  } cases[] = {{"你好，世界。今天天气很好。", "zh_CN"}, {"Hello world, the weather is fine.", "en_US"}};
  for (const auto& c : cases) {
    // Each case starts from an empty directory, so the single-file check further down sees only
    // what this request made.
    for (auto& n : Names(app.Dir())) fs::remove(fs::path(app.Dir()) / n);
    Json env = Post(Json{{"text", c.text}}.dump(), 200);
    ASSERT_EQ(env["code"], 0) << env;
    EXPECT_EQ(env["data"]["downloadName"], "");
    std::string url = env["data"]["downloadUrl"];
    // rfind with position 0 can match only at the start, so it acts as a prefix test: 0 on a
    // match, npos otherwise.
    ASSERT_EQ(url.rfind("/cache/", 0), 0u);
    EXPECT_EQ(url.substr(url.size() - 4), ".mp3");
    // "/cache/" is 7 characters long, so what remains is the bare file name.
    std::string name = url.substr(7);
    // ElementsAre with one name demands exactly that file: an intermediate speech file left beside
    // the MP3 would fail here.
    EXPECT_THAT(Names(app.Dir()), ::testing::ElementsAre(name)) << "the speech file is gone";

    testkit::TempDir tmp;
    auto voice = speech::Voices().at(c.locale).ID;
    // A byte-for-byte match proves which voice was used. It holds only while the server and ByHand
    // feed the tools equivalent options, so a change to the server's encoding must be repeated in
    // ByHand.
    EXPECT_EQ(testkit::ReadFile(fs::path(app.Dir()) / name), ByHand(tmp, voice, c.text)) << c.locale;
  }
}

TEST_F(TextToMP3, BadBodies) {
  Json env = Post(R"({"text":""})", 400);
  EXPECT_EQ(env["data"], "TingTing(): empty text");
  // This goes round the Post helper, which labels its body as JSON; here both the type and the
  // content are something else.
  auto res = served.Client()->Post("/api/tool/text_to_mp3", "text=hi", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(Names(app.Dir()).empty());
}

TEST_F(TextToMP3, TextOverTheLimitIsRefused) {
  // The page cuts at 5000 characters; the server refuses more (counted as
  // characters, not bytes: 5000 Chinese characters pass).
  std::string han;
  for (int i = 0; i < 5000; ++i) han += "汉";
  // The extra character makes 5001. Each one takes three bytes in UTF-8, so the text is 15003
  // bytes long, yet the limit in the message is given in characters.
  Json env = Post(Json{{"text", han + "汉"}}.dump(), 400);
  EXPECT_EQ(env["data"], "text too long: at most 5000 characters");
  EXPECT_TRUE(Names(app.Dir()).empty());
}

TEST_F(TextToMP3, AHangUpStopsTheSynthesiser) {
  audiotest::SlowTool slow("espeak-ng", "/usr/bin/espeak-ng", "--voices");
  // The request blocks until its timeout, so it runs in its own thread while the test thread waits
  // for the tool to start.
  std::thread client([&] {
    auto c = served.Client();
    c->set_read_timeout(1, 0);  // then it hangs up
    EXPECT_FALSE(c->Post("/api/tool/text_to_mp3", Json{{"text", "hello there"}}.dump(), "application/json"));
  });
  // The join comes before the assertion on pid: a failed ASSERT returns from the test, and
  // destroying a thread that was not joined ends the whole process.
  int pid = slow.WaitStarted();
  client.join();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(audiotest::SlowTool::WaitGroupGone(pid)) << "espeak-ng outlived its client";
  // The server cleans up on its own time after the client has gone, so poll for up to 100 times 20
  // ms, two seconds, before judging.
  for (int i = 0; i < 100 && !Names(app.Dir()).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(Names(app.Dir()).empty()) << "no speech file left";
}

TEST_F(TextToMP3, WithoutFFmpeg) {
  // The rest runs only where this call returns true; elsewhere the test ends here.
  if (!audiotest::InChildWithoutFFmpeg()) return;
  // The text itself is acceptable, so the 500 comes from the missing tool and not from the body
  // checks.
  Json env = Post(R"({"text":"hello there"})", 500);
  EXPECT_EQ(env["data"], "ffmpeg 未安装！brew install ffmpeg");
  EXPECT_TRUE(Names(app.Dir()).empty()) << "no speech file left behind";
}

// Destruction runs from served to cab to app, so the server is gone before the capability it may
// be using. Keep the members in this order.
class MP3ToText : public ::testing::Test {
 protected:
  void SetUp() override {
    capabilities::SpeechOptions o;
    o.n_threads = 2;
    cab = std::make_unique<capabilities::MP3ExtractCab>(nullptr, std::string(ZARU_STAGE_DIR) + "/lib/zaru/whisper",
                                                ZARU_WHISPER_CHATTY, o);
    // The table gets a plain pointer and cab stays the owner, so cab must live as long as requests
    // can arrive.
    app.caps["audio_extract"] = cab.get();
  }
  audiotest::ToolApp app;
  std::unique_ptr<capabilities::MP3ExtractCab> cab;
  audiotest::Served served{[this](http::Router& r) { r.Route("api/tool", [this](http::Router& r) { audio_endpoints::Register(r, app); }); }};
};

TEST_F(MP3ToText, NoFilePart) {
  httplib::MultipartFormDataItems items = {{"other", "x", "", ""}};
  auto res = served.Client()->Post("/api/tool/mp3_to_text", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // Comparing the raw text pins the field order and the closing newline, which a parsed comparison
  // would miss.
  EXPECT_EQ(res->body, R"({"code":2,"msg":"Invalid request content or format","data":"未找到上传文件"})" "\n");
  // A body that is not multipart at all gets the size-limit message, not the one about a missing
  // file.
  res = served.Client()->Post("/api/tool/mp3_to_text", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body)["data"], "exceed upper limit 900MB");
}

TEST_F(MP3ToText, StreamsTheSegmentsAndDropsTheUpload) {
  httplib::MultipartFormDataItems items = {{"file", testkit::ReadFile(ZARU_JFK_MP3), "jfk.mp3", "audio/mpeg"}};
  auto res = served.Client()->Post("/api/tool/mp3_to_text", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The reply is one JSON object per line, so it is split on newlines and each line is parsed
  // alone.
  std::istringstream lines(res->body);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    Json ev = Json::parse(line);
    ASSERT_TRUE(ev.contains("content")) << line;
    EXPECT_EQ(ev["content"].get<std::string>().rfind(" w", 0), 0u) << line;
    ++n;
  }
  // Without this an empty reply would pass, since the loop would have checked nothing.
  EXPECT_GE(n, 1);
  // The key recorded for the request is the client's address, which is loopback here.
  EXPECT_EQ(app.last_key, "127.0.0.1");
  EXPECT_TRUE(Names(app.Dir()).empty()) << "the saved upload is deleted";
}

TEST_F(MP3ToText, APhoneStyleM4AWithItsIndexAtTheEndTranscribes) {
  // ffmpeg's default MP4 layout writes the index after the media, as phones
  // and recorders do: reading it needs a seekable input.
  testkit::TempDir tmp;
  auto made = testkit::RunProgram({"/usr/bin/ffmpeg", "-loglevel", "error", "-i", ZARU_JFK_MP3, "-c:a", "aac", "-y",
                                   (tmp / "memo.m4a").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string m4a = testkit::ReadFile(tmp / "memo.m4a");
  ASSERT_GT(m4a.find("mdat"), 0u);
  // If mdat were missing, find would give npos, and no position is greater than that, so the check
  // would fail.
  ASSERT_GT(m4a.find("moov"), m4a.find("mdat")) << "the index follows the media";
  auto res = served.Client()->Post("/api/tool/mp3_to_text",
                                   httplib::MultipartFormDataItems{{"file", m4a, "memo.m4a", "audio/mp4"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::istringstream lines(res->body);
  // The segments are joined and only checked for being non-empty, so the test does not depend on
  // the exact words recognised.
  std::string text;
  for (std::string line; std::getline(lines, line);) {
    Json ev = Json::parse(line);
    ASSERT_TRUE(ev.contains("content")) << line;
    text += ev["content"].get<std::string>();
  }
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(Names(app.Dir()).empty()) << "the saved upload is deleted";
}

TEST_F(MP3ToText, PlaylistsAreRefusedWithoutNamingTheirFiles) {
  testkit::TempDir secret_dir;
  const std::string secret = (secret_dir / "secret.mp3").string();
  auto made = testkit::RunProgram({"/usr/bin/ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=330",
                                   "-t", "1", "-y", secret});
  ASSERT_EQ(made.status, 0) << made.err;
  // Each body is a text list that points to a real, playable file, so a missing target cannot
  // explain the failure. They reach it by a file URL, an ffconcat entry and the concat protocol.
  const std::string cases[] = {
      "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1,\nfile://" + secret + "\n#EXT-X-ENDLIST\n",
      "ffconcat version 1.0\nfile '" + secret + "'\n",
      "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1,\nconcat:" + secret + "|" + secret + "\n#EXT-X-ENDLIST\n",
  };
  for (const auto& body : cases) {
    // The upload claims to be an MP3 by both name and type, so a refusal has to come from the
    // content.
    auto res = served.Client()->Post("/api/tool/mp3_to_text",
                                     httplib::MultipartFormDataItems{{"file", body, "voice.mp3", "audio/mpeg"}});
    ASSERT_TRUE(res);
    // The failure is looked for in the body and the HTTP status is left unchecked. The reply may
    // say that ffmpeg failed, but must not carry the target's name, its directory or the server's
    // own directory.
    EXPECT_NE(res->body.find("ffmpeg: exit status 1"), std::string::npos) << res->body;
    EXPECT_EQ(res->body.find("secret"), std::string::npos) << res->body;
    EXPECT_EQ(res->body.find(secret_dir.str()), std::string::npos) << res->body;
    EXPECT_EQ(res->body.find(app.Dir()), std::string::npos) << res->body;
  }
  EXPECT_TRUE(Names(app.Dir()).empty());
}

class Chinese : public ::testing::Test {
 protected:
  // The handler and the test share the table, so Created() can be read after the requests.
  std::shared_ptr<audio_endpoints::ConverterTable> cc = std::make_shared<audio_endpoints::ConverterTable>();
  audiotest::Served served{[this](http::Router& r) { r.Post("/Chinese", audio_endpoints::Chinese(cc)); }};

  httplib::Result Convert(const std::string& text, const std::string& mode) {
    httplib::Params form = {{"text", text}, {"mode", mode}};
    return served.Client()->Post("/Chinese", form);
  }
};

// Builds the whole expected reply. The caller passes inner already escaped, since nothing is
// escaped here.
std::string Fragment(const std::string& inner) {
  return "<textarea id=\"result\" class=\"textarea\" rows=\"16\" readonly>" + inner + "</textarea>";
}

TEST_F(Chinese, ConvertsAndEscapes) {
  auto res = Convert("汉字与头发", "s2t");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res->body, Fragment("漢字與頭髮"));
  EXPECT_FALSE(res->has_header("HX-Trigger"));

  // Markup turns into entities, with both kinds of quote in numeric form, while the Chinese
  // characters between them are still converted.
  res = Convert("<b title=\"x\">'发'</b> & 后", "s2t");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, Fragment("&lt;b title=&#34;x&#34;&gt;&#39;發&#39;&lt;/b&gt; &amp; 後"));
  EXPECT_EQ(cc->Created(), 1) << "one converter for s2t";

  res = Convert("漢字", "t2s");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, Fragment("汉字"));
  // The count rises from 1 to 2 because t2s is a second mode; the earlier repeat of s2t added
  // nothing.
  EXPECT_EQ(cc->Created(), 2);
}

TEST_F(Chinese, UnknownModeShowsTheError) {
  // A made-up name, a path and an empty mode are treated alike: status 200 with an empty result,
  // and the error travels in the HX-Trigger header.
  for (std::string mode : {"x2y", "../../etc/passwd", ""}) {
    auto res = Convert("汉字", mode);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, Fragment(""));
    auto trigger = Json::parse(res->get_header_value("HX-Trigger"));
    EXPECT_THAT(trigger["showError"]["data"].get<std::string>(), HasSubstr("unknown configuration")) << mode;
  }
  // A refused mode must not leave a converter behind in the table.
  EXPECT_EQ(cc->Created(), 0);
}

TEST_F(Chinese, ConcurrentFirstUseCreatesOnce) {
  std::vector<std::thread> ts;
  // Four threads add to this count, so it has to be atomic.
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      auto res = Convert("头发", "s2hk");
      if (res && res->body == Fragment("頭髮")) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(cc->Created(), 1);
}

TEST(ChineseTable, KnownConfigurations) {
  for (const char* m : {"s2t", "t2s", "s2tw", "tw2s", "s2hk", "hk2s", "s2twp", "tw2sp", "t2tw", "tw2t", "t2hk", "hk2t",
                        "t2jp", "jp2t"}) {
    // A fresh table per mode makes each configuration load by itself. A result that tests false
    // means success here, and the converted text is not compared.
    audio_endpoints::ConverterTable cc;
    std::string out;
    EXPECT_FALSE(cc.Convert(m, "汉字", &out)) << m;
  }
  // Names must match exactly: neither a file suffix nor another letter case is accepted.
  EXPECT_FALSE(audio_endpoints::KnownConfiguration("s2t.json"));
  EXPECT_FALSE(audio_endpoints::KnownConfiguration("S2T"));
}

}  // namespace
