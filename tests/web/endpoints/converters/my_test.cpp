// The small converters over real HTTP on loopback, with the real ffmpeg.
#include "web/endpoints/converters/routes.h"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/audio/slow_tool.h"
#include "testkit/audio/tool_app.h"
#include "testkit/audio/without_ffmpeg.h"
#include "util/files/base64.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Json = nlohmann::json;

// Runs the real ffmpeg by its full path, so a substitute placed on PATH is not used for making
// test input. The file stays in d as well as being returned, and some callers need only the file.
// A name with folders in it needs those folders to exist first.
std::string FFmpegMake(const testkit::TempDir& d, const std::string& name, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("-y");
  argv.push_back((d / name).string());
  auto r = testkit::RunProgram(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return testkit::ReadFile(d / name);
}

// The route lambda refers to app, so app is declared first and outlives the server.
class My : public ::testing::Test {
 protected:
  audiotest::ToolApp app;
  audiotest::Served served{[this](http::Router& r) { r.Route("api/my", [this](http::Router& r) { converter_endpoints::Register(r, app); }); }};

  httplib::Result PostJSON(const std::string& path, const std::string& body) {
    return served.Client()->Post(("/api/my/" + path).c_str(), body, "application/json");
  }
  httplib::Result PostForm(const std::string& path, const httplib::MultipartFormDataItems& items) {
    return served.Client()->Post(("/api/my/" + path).c_str(), items);
  }
  // Turns a download URL into the path of the file on disk, by cutting the 7 characters of
  // "/cache/" and joining the rest to the app's directory.
  std::string Cached(const Json& env) {
    std::string url = env["data"]["downloadUrl"];
    EXPECT_EQ(url.rfind("/cache/", 0), 0u);
    return (fs::path(app.Dir()) / url.substr(7)).string();
  }
};

TEST_F(My, Base62BothWays) {
  // The expected values fit reading the bytes as one big number, with digits a-z, then 0-9, then
  // A-Z. "hi" is 0x6869 = 26729 = 6*3844 + 59*62 + 7, and digits 6, 59 and 7 are g, X and h. Zero
  // is written as "a", which is why empty text encodes to "a" and "a" decodes to nothing.
  struct Case {
    const char* body;
    int status;
    const char* data;
  } cases[] = {
      {R"({"input":"hi","action":1})", 200, R"({"output":"gXh"})"},
      {R"({"input":"gXh","action":2})", 200, R"({"output":"hi"})"},
      {R"({"input":"","action":1})", 200, R"({"output":"a"})"},
      {R"({"input":"a","action":2})", 200, R"({"output":""})"},
      {R"({"input":"a-b","action":2})", 500, R"("invalid character: -")"},
  };
  for (const auto& c : cases) {
    auto res = PostJSON("b62", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body;
    // Both sides are parsed, so an object and a plain error string can share one table and spacing
    // does not matter.
    EXPECT_EQ(Json::parse(res->body)["data"], Json::parse(c.data)) << c.body;
  }
  // Leading zero bytes do not survive; bytes that are not UTF-8 come back as U+FFFD.
  EXPECT_EQ(converter_endpoints::DecodeBytes(converter_endpoints::EncodeBytes(std::string("\0\0x", 3))).first, "x");
  auto res = PostJSON("b62", Json{{"input", converter_endpoints::EncodeBytes("\xff")}, {"action", 2}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body)["data"]["output"], "\xEF\xBF\xBD");
}

TEST_F(My, Base64ToFile) {
  auto res = PostJSON("b64", R"({"text":""})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(Json::parse(res->body)["data"], " Base64 to File: empty text");

  testkit::TempDir d;
  std::string png = FFmpegMake(d, "x.png", {"-f", "lavfi", "-i", "color=red:size=8x8", "-frames:v", "1"});
  res = PostJSON("b64", Json{{"text", files::Base64Encode(png)}}.dump());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  Json env = Json::parse(res->body);
  std::string name = env["data"]["downloadName"];
  // The request carries no file name or type, so the .png ending has to come from the decoded
  // bytes.
  EXPECT_THAT(name, MatchesRegex("[0-9]{10}_[0-9a-f]{8}\\.png"));
  EXPECT_EQ(env["data"]["downloadUrl"], "/cache/" + name);
  EXPECT_EQ(testkit::ReadFile(Cached(env)), png);

  // The percent sign is not in the Base64 alphabet. A decoding failure gives 500, while the empty
  // text above gives 400.
  res = PostJSON("b64", R"({"text":"%%%"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_THAT(Json::parse(res->body)["data"].get<std::string>(), HasSubstr("base64 decoding failed: "));
}

TEST_F(My, FileToBase64) {
  // The length is given because the data holds a zero byte, where a plain C string would end.
  std::string bytes("\x89PNG\r\n\x1a\n\0\1", 10);
  auto res = PostForm("file2Base64", {{"file", bytes, "x.png", "image/png"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body)["data"]["base64Data"], files::Base64Encode(bytes));
  // An empty file is a valid upload with an empty result; only a request without the "file" part
  // is refused, as the last case shows.
  res = PostForm("file2Base64", {{"file", "", "empty.txt", ""}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"code":0,"msg":"success","data":{"base64Data":""}})" "\n");
  // A file past the allowance is refused, not read into memory and encoded.
  res = PostForm("file2Base64", {{"file", std::string(converter_endpoints::kMaxFile2Base64 + 1, 'b'), "big.bin", ""}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(Json::parse(res->body)["data"], "exceed upper limit 10MB");
  res = PostForm("file2Base64", {{"other", "x", "x.txt", ""}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(Json::parse(res->body)["data"], "未找到上传文件");
}

// Puts a recording ffmpeg first on PATH: it logs its arguments, then runs
// the real one.
class RecordingFFmpeg {
 public:
  // PATH must be set, since the string is built straight from getenv's result.
  RecordingFFmpeg() : old_(std::getenv("PATH")) {
    // Each argument goes on its own line, and each run overwrites the last, so Args() shows only
    // the latest call. The script names the real ffmpeg by full path so that it does not find
    // itself, and exec makes the exit status and any signal ffmpeg's own.
    testkit::WriteFile(dir_ / "ffmpeg",
                       "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir_ / "args").string() + "\"\nexec /usr/bin/ffmpeg \"$@\"\n");
    // Without execute permission the PATH search would pass over the script.
    fs::permissions(dir_ / "ffmpeg", fs::perms::owner_all);
    setenv("PATH", (dir_.str() + ":" + old_).c_str(), 1);
  }
  // The body runs before dir_ is destroyed, so PATH stops naming the directory before it is
  // removed.
  ~RecordingFFmpeg() { setenv("PATH", old_.c_str(), 1); }
  std::string Args() const { return testkit::ReadFile(dir_ / "args"); }

 private:
  testkit::TempDir dir_;
  std::string old_;
};

TEST_F(My, VideoToGifLevels) {
  testkit::TempDir d;
  std::string video =
      FFmpegMake(d, "in.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "1", "-pix_fmt", "yuv420p"});
  // Created after the input video is made, so from here on the log is about the conversions.
  RecordingFFmpeg rec;
  // An unknown target and an empty one both get the settings of x1.
  struct Case {
    const char* target;
    const char* filter;
    int width;
  } cases[] = {{"x1", "fps=10,scale=640:-1", 640}, {"x2", "fps=8,scale=480:-1", 480},
               {"x9", "fps=10,scale=640:-1", 640}, {"", "fps=10,scale=640:-1", 640}};
  for (const auto& c : cases) {
    auto res = PostForm("mov2gif", {{"file", video, "clip.mov", "video/quicktime"}, {"target", c.target, "", ""}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    // With one argument per line, the newlines on both sides make this match the whole filter and
    // its place right after -vf.
    EXPECT_THAT(rec.Args(), HasSubstr("\n-vf\n" + std::string(c.filter) + "\n")) << c.target;
    std::string gif = Cached(Json::parse(res->body));
    EXPECT_EQ(fs::path(gif).extension(), ".gif");
    // This output format prints the bare number, so stoi can read it. The source is 320 wide, so
    // 640 and 480 can only come from the scale filter.
    auto probe = testkit::RunProgram({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=width", "-of", "csv=p=0", gif});
    EXPECT_EQ(std::stoi(probe.out), c.width) << c.target;
  }
  // These two levels are checked by name only, without running a conversion.
  EXPECT_EQ(converter_endpoints::GifLevel("x3"), 3);
  EXPECT_EQ(converter_endpoints::GifLevel("x4"), 4);
  // Only the outputs stay; the saved uploads are gone.
  for (auto& e : fs::directory_iterator(app.Dir())) EXPECT_EQ(e.path().extension(), ".gif");
}

TEST_F(My, GifToMp4WithTheBackgroundTrack) {
  testkit::TempDir home, d;
  std::string gif = FFmpegMake(d, "in.gif", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "1"});
  // getenv may return null, which must not reach std::string.
  const char* old_home = std::getenv("HOME");
  std::string saved_home = old_home ? old_home : "";
  // The server runs in this process, so it sees the changed HOME. The empty directory guarantees
  // that no track is found on the first request.
  setenv("HOME", home.str().c_str(), 1);

  // No track yet: ffmpeg fails and the switch stays.
  auto res = PostForm("gif2mp4", {{"file", gif, "a.gif", "image/gif"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(Json::parse(res->body)["data"].get<std::string>().rfind("gif merge: ", 0), 0u);
  EXPECT_FALSE(app.modex);

  fs::create_directories(home / "muro23/staticfs/mp3");
  // The track lasts three seconds and the GIF one, so the audio is longer than the picture.
  FFmpegMake(home, "muro23/staticfs/mp3/summer.mp3", {"-f", "lavfi", "-i", "sine=frequency=330", "-t", "3"});
  res = PostForm("gif2mp4", {{"file", gif, "a.gif", "image/gif"}});
  // HOME is put back before the assertions that follow, because a failed ASSERT would leave the
  // test at once.
  setenv("HOME", saved_home.c_str(), 1);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  Json env = Json::parse(res->body);
  EXPECT_EQ(env["data"]["downloadName"], "");
  std::string mp4 = Cached(env);
  EXPECT_EQ(fs::path(mp4).extension(), ".mp4");
  EXPECT_GT(fs::file_size(mp4), 0u);
  EXPECT_TRUE(app.modex) << "a successful conversion flips the switch";

  res = PostForm("gif2mp4", {{"other", "x", "", ""}});
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body)["data"], "未找到上传文件");
}

TEST_F(My, ConvertersWithoutFFmpeg) {
  if (!audiotest::InChildWithoutFFmpeg()) return;
  for (const char* path : {"gif2mp4", "mov2gif"}) {
    // Only the GIF signature is sent. That is enough here, because the expected message is about
    // the missing tool and not about the content.
    auto res = PostForm(path, {{"file", "GIF89a", "a.gif", "image/gif"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(Json::parse(res->body)["data"], "ffmpeg 未安装！brew install ffmpeg") << path;
  }
  EXPECT_TRUE(fs::is_empty(app.Dir())) << "the saved uploads are deleted";
}

TEST_F(My, GenImageIsFixed) {
  // A full request and an empty object must get the same reply, byte for byte, so the body has no
  // influence on it.
  for (const char* body : {R"({"prompt":"a cat","width":512,"height":512})", "{}"}) {
    auto res = PostJSON("gen_image", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, std::string(R"({"code":0,"msg":"success","data":{"downloadName":"","downloadUrl":")") +
                             converter_endpoints::kGenImageURL + "\"}}\n");
  }
}

// Sets HOME for the object's life (the GIF-to-MP4 track lives under it).
class ScopedHome {
 public:
  // The old value is read in the initialiser, before the body overwrites it.
  explicit ScopedHome(const std::string& home) : old_(std::getenv("HOME") ? std::getenv("HOME") : "") {
    setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() { setenv("HOME", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST_F(My, UploadsThatNameOtherFilesAreRefused) {
  testkit::TempDir secret_dir, home;
  const std::string secret = (secret_dir / "secret.ts").string();
  FFmpegMake(secret_dir, "secret.ts", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "1"});
  fs::create_directories(home / "muro23/staticfs/mp3");
  // The track is in place so that gif2mp4 cannot fail merely for want of it, which would hide
  // whether the upload was refused.
  FFmpegMake(home, "muro23/staticfs/mp3/summer.mp3", {"-f", "lavfi", "-i", "sine=frequency=330", "-t", "1"});
  // Declared after home, so HOME is restored before that directory is deleted.
  ScopedHome at_home(home.str());

  const std::string hls = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1,\nfile://" + secret + "\n#EXT-X-ENDLIST\n";
  const std::string hls_concat =
      "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1,\nconcat:" + secret + "|" + secret + "\n#EXT-X-ENDLIST\n";
  const std::string ffconcat = "ffconcat version 1.0\nfile '" + secret + "'\n";
  // The same playlist is sent under several names, because the file ending must not decide whether
  // its entries are followed. The last case is a bare concat: URL used as the file's content.
  struct Case {
    const char* what;
    std::string body, name;
  } cases[] = {
      {"HLS playlist", hls, "clip.m3u8"},
      {"HLS playlist named as a video", hls, "clip.mp4"},
      {"GIF that is really a playlist", hls, "anim.gif"},
      {"HLS with a concat: segment", hls_concat, "clip.mov"},
      {"ffconcat list", ffconcat, "list.mov"},
      {"concat: URL as the content", "concat:" + secret + "|" + secret, "x.gif"},
  };
  for (const char* route : {"mov2gif", "gif2mp4"}) {
    for (const auto& c : cases) {
      auto res = PostForm(route, {{"file", c.body, c.name, "application/octet-stream"}, {"target", "x1", "", ""}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 500) << route << ": " << c.what << ": " << res->body;
      std::string data = Json::parse(res->body)["data"];
      // The error text must reveal neither the target's name and directory nor the server's own
      // directory.
      EXPECT_EQ(data.find("secret"), std::string::npos) << route << ": " << c.what << ": " << data;
      EXPECT_EQ(data.find(secret_dir.str()), std::string::npos) << route << ": " << c.what;
      EXPECT_EQ(data.find(app.Dir()), std::string::npos) << route << ": " << c.what;
      // Checked after each request, so a leftover is reported against the case that made it.
      EXPECT_TRUE(fs::is_empty(app.Dir())) << route << ": " << c.what << ": nothing made, the upload gone";
    }
  }
  // The real thing still converts on both routes.
  auto res = PostForm("mov2gif", {{"file", testkit::ReadFile(secret), "clip.ts", "video/mp2t"}});
  ASSERT_TRUE(res);
  // This uploads the very file the lists pointed to. It converts when sent directly, so the
  // failures above cannot be blamed on an unusable target.
  EXPECT_EQ(res->status, 200) << res->body;
}

TEST_F(My, ParallelBase64FilesGetTheirOwnNames) {
  // urls has its full size before the threads start, so each thread writes only its own element
  // and no lock is needed.
  std::vector<std::string> bodies, urls(10);
  // Each body is different, so a file overwritten by another request would show up as wrong
  // content.
  for (int i = 0; i < 10; ++i) bodies.push_back("%PDF-1.4 request " + std::to_string(i) + "\n");
  // The index is captured by value because the loop goes on changing i while the threads run.
  std::vector<std::thread> ts;
  for (int i = 0; i < 10; ++i)
    ts.emplace_back([&, i] {
      auto res = PostJSON("b64", Json{{"text", files::Base64Encode(bodies[i])}}.dump());
      // A failed request leaves its URL empty, which the loop after the join reports by number.
      if (res && res->status == 200) urls[i] = Json::parse(res->body)["data"]["downloadUrl"];
    });
  for (auto& t : ts) t.join();
  std::set<std::string> distinct(urls.begin(), urls.end());
  // A set drops duplicates, so ten entries mean that no two requests got the same name.
  EXPECT_EQ(distinct.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(urls[i].empty()) << i;
    EXPECT_EQ(testkit::ReadFile(fs::path(app.Dir()) / urls[i].substr(7)), bodies[i]) << "request " << i;
  }
}

TEST_F(My, Base62RefusesHugeInputs) {
  for (int action : {1, 2}) {
    // 5 << 20 is 5242880 bytes, five times the limit. The letter a is both plain text and a valid
    // digit, so size is the only ground for refusal in either direction.
    auto res = PostJSON("b62", Json{{"input", std::string(5 << 20, 'a')}, {"action", action}}.dump());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << action;
    EXPECT_EQ(Json::parse(res->body)["data"], "input too large: at most 1048576 bytes");
  }
  // The largest accepted input finishes and comes back.
  std::string text(converter_endpoints::kMaxB62Input, 'z');
  auto res = PostJSON("b62", Json{{"input", text}, {"action", 1}}.dump());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  std::string encoded = Json::parse(res->body)["data"]["output"];
  // A base-62 digit carries just under 6 bits, so the output is about 1.34 times as long as the
  // input, well within this bound.
  ASSERT_LE(encoded.size(), converter_endpoints::kMaxB62Input * 2);
  // The encoded text is longer than the route accepts, so only its first part is posted; any piece
  // of it still consists of valid digits. The full round trip is checked below by calling
  // DecodeBytes directly.
  res = PostJSON("b62", Json{{"input", encoded.substr(0, converter_endpoints::kMaxB62Input)}, {"action", 2}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(converter_endpoints::DecodeBytes(encoded).first, text);
}

TEST_F(My, AHangUpStopsFFmpeg) {
  testkit::TempDir d, home;
  std::string video =
      FFmpegMake(d, "in.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "1", "-pix_fmt", "yuv420p"});
  std::string gif = FFmpegMake(d, "in.gif", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "1"});
  fs::create_directories(home / "muro23/staticfs/mp3");
  FFmpegMake(home, "muro23/staticfs/mp3/summer.mp3", {"-f", "lavfi", "-i", "sine=frequency=330", "-t", "1"});
  // With the track available, gif2mp4 has all its inputs and gets as far as running ffmpeg.
  ScopedHome at_home(home.str());
  struct Case {
    const char* route;
    std::string body, name;
  } cases[] = {{"mov2gif", video, "in.mp4"}, {"gif2mp4", gif, "in.gif"}};
  for (const auto& c : cases) {
    // Made afresh for each route, after the input files are ready, so the pid read below belongs
    // to this request.
    audiotest::SlowTool slow("ffmpeg", "/usr/bin/ffmpeg");
    std::thread client([&] {
      auto cl = served.Client();
      // The timeout makes the call return without a response, which the next check expects.
      cl->set_read_timeout(1, 0);  // then it hangs up
      EXPECT_FALSE(cl->Post((std::string("/api/my/") + c.route).c_str(),
                            httplib::MultipartFormDataItems{{"file", c.body, c.name, ""}}));
    });
    // The thread is joined before the pid is asserted, since leaving the loop body with it
    // unjoined would end the process.
    int pid = slow.WaitStarted();
    client.join();
    ASSERT_GT(pid, 0) << c.route;
    EXPECT_TRUE(audiotest::SlowTool::WaitGroupGone(pid)) << c.route << ": ffmpeg outlived its client";
    // Removal happens in the server after the hang-up, so allow up to two seconds for the upload
    // and any partial output to disappear.
    for (int i = 0; i < 100 && !fs::is_empty(app.Dir()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::is_empty(app.Dir())) << c.route << ": no upload or half output left";
  }
}

}  // namespace

