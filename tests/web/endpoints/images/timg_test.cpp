// The image endpoints over HTTP on loopback, against the real application.
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/image/codecs.h"
#include "media_server.h"
#include "media/image/convert.h"
#include "models/test_models.h"
#include "testkit/audio/slow_tool.h"
#include "testkit/file_size_limit.h"
#include "testkit/testkit.h"
#include "web/endpoints/images/convert.h"
#include "web/endpoints/images/uploads.h"

namespace {

using mediatest::MediaServer;

// The length is passed explicitly because the data contains NUL bytes; without it the string would
// end at the first one.
const std::string kGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00"
                       "!\xf9\x04\x00\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                       43);

// Makes a real JPEG by decoding a generated 40x30 PNG and encoding it again, so no image file has
// to be kept with the tests.
std::string Jpeg() {
  image::Image img;
  EXPECT_FALSE(image::DecodePNG(testmodels::TinyPNG(40, 30), &img));
  std::string out;
  EXPECT_FALSE(image::EncodeJPEG(img, 95, &out));
  return out;
}

// The uploaded name stays whole, extension included, and the extension is repeated after the
// marker and number. A name without one, such as `scan`, gets `.jpg`. Directories are cut off at
// either kind of slash.
TEST(ImageUploads, SavedNamesKeepTheUploadedNameBeforeTheMarker) {
  struct Case {
    std::string uploaded, want;
  } cases[] = {
      {"photo.png", "photo.pngzaru__cache__42.png"},
      {"scan", "scanzaru__cache__42.jpg"},
      {"a.b.webp", "a.b.webpzaru__cache__42.webp"},
      {"../../etc/x.png", "x.pngzaru__cache__42.png"},
      {"C:\\pics\\y.jpeg", "y.jpegzaru__cache__42.jpeg"},
  };
  for (auto& c : cases) EXPECT_EQ(image_endpoints::SavedUploadName(c.uploaded, 42), c.want) << c.uploaded;
  // An over-long name is shortened before anything is written, the extension kept.
  std::string saved = image_endpoints::SavedUploadName(std::string(400, 'p') + ".png", 1766121508123456789);
  // Marker, 19 digits and `.png` take 13 + 19 + 4 = 36 bytes, so 219 remain for the front. That
  // front is all `p`, which means the first copy of the extension was cut away and only the last
  // one kept.
  EXPECT_EQ(saved.size(), 255u);
  const std::string tail = "pzaru__cache__1766121508123456789.png";
  EXPECT_EQ(saved.substr(saved.size() - tail.size()), tail);
}

// Only a whole number from 1 to 100 is used as given; anything else becomes 90. `8x` shows that a
// number followed by other text is not read as 8.
TEST(ImageUploads, QualityRule) {
  for (auto [field, want] : std::vector<std::pair<std::string, int>>{
           {"1", 1}, {"85", 85}, {"100", 100}, {"0", 90}, {"101", 90}, {"word", 90}, {"", 90}, {"-5", 90}, {"8x", 90}})
    EXPECT_EQ(image_endpoints::QualityOf(field), want) << field;
}

TEST(ImageOcrEndpoint, HeadsEachUploadAndLeavesNothingBehind) {
  auto& s = MediaServer::Get();
  auto png = testmodels::TinyPNG();
  auto r = s.Post("/api/tool/image-ocr", {{"files", png, "photo.png", "image/png"}, {"files", png, "scan", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Each upload is introduced by a heading with its original name, not the stored one, in the
  // order of the form parts. The first JSON line must be the first heading alone.
  size_t a = r.content.find("**photo.png**\n"), b = r.content.find("**scan**\n");
  ASSERT_NE(a, std::string::npos) << r.content;
  ASSERT_NE(b, std::string::npos) << r.content;
  EXPECT_LT(a, b);
  EXPECT_EQ(r.lines.front()["content"], "**photo.png**\n");
  // Saved copies carry this marker, so an empty result means each of them was removed by the time
  // the reply ended.
  EXPECT_TRUE(s.CacheFilesWith("zaru__cache__").empty());
}

TEST(ImageOcrEndpoint, AFailedSaveLeavesNoEarlierCopy) {
  auto& s = MediaServer::Get();
  auto png = testmodels::TinyPNG();
  // The third copy cannot be written whole (a file-size limit stands in for a full disk).
  std::string big = png + std::string(200000, '\0');
  mediatest::Reply r;
  {
    // The server runs in the test's own process, which is how the limit reaches its writes. The
    // inner scope lifts it again before the checks.
    testkit::FileSizeLimit limit(100000);
    r = s.Post("/api/tool/image-ocr", {{"files", png, "one.png", "image/png"},
                                       {"files", png, "two.png", "image/png"},
                                       {"files", big, "three.png", "image/png"}});
  }
  EXPECT_EQ(r.status, 500);
  ASSERT_FALSE(r.lines.empty()) << r.body;
  EXPECT_EQ(r.lines[0]["code"], -100);
  EXPECT_NE(r.lines[0]["data"].get<std::string>().find("too large"), std::string::npos) << r.body;
  // The two copies that were written in full must be gone as well, not just the broken third one.
  EXPECT_TRUE(s.CacheFilesWith("zaru__cache__").empty());
}

TEST(ImageOcrEndpoint, AnOverLongNameIsShortenedBeforeTheWork) {
  auto& s = MediaServer::Get();
  // The name is 304 bytes long. If it were used as it stands, creating the file would fail and the
  // reply would not be 200.
  auto r = s.Post("/api/tool/image-ocr",
                  {{"files", testmodels::TinyPNG(), std::string(300, 'n') + ".png", "image/png"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(s.CacheFilesWith("zaru__cache__").empty());
}

TEST(ImageOcrEndpoint, FormFailures) {
  auto& s = MediaServer::Get();
  struct Case {
    std::string path, expect;
  } cases[] = {{"/api/tool/image-ocr", "exceed upper limit 300MB"},
               {"/api/tool/image_ask", "exceed upper limit 300MB"},
               {"/api/tool/image-converter", "exceed upper limit 100MB"}};
  // Two failures are tried per route: a body that is not multipart, then a proper form holding
  // only plain fields. The first answer names the route's size limit although the body is just two
  // bytes, so that text stands for any form that cannot be read.
  for (auto& c : cases) {
    auto r = s.PostRaw(c.path, "{}", "application/json");
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.body, "{\"code\":2,\"msg\":\"Invalid request content or format\",\"data\":\"" + c.expect + "\"}\n");
    auto none = s.Post(c.path, {{"question", "q", "", ""}, {"format", "png", "", ""}});
    EXPECT_EQ(none.status, 400) << c.path;
    ASSERT_FALSE(none.lines.empty());
    EXPECT_EQ(none.lines[0]["data"], "未找到上传文件");
  }
}

TEST(ImageAskEndpoint, WithoutAQuestionStillAnswers) {
  auto& s = MediaServer::Get();
  // Only the picture is sent. The missing `question` field must not be treated as a bad request.
  auto r = s.Post("/api/tool/image_ask", {{"files", testmodels::TinyPNG(), "cat.png", "image/png"}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines[0]["content"], "▷ ");  // ask_anything's prefix from a sink with an empty start prefix
  EXPECT_TRUE(s.CacheFilesWith("zaru__cache__").empty());
}

TEST(ImageConverterEndpoint, ConvertsAndNamesTheDownload) {
  auto& s = MediaServer::Get();
  auto r = s.Post("/api/tool/image-converter", {{"file", testmodels::TinyPNG(), "holiday.png", "image/png"},
                                                {"format", "webp", "", ""},
                                                {"quality", "85", "", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0]["code"], 0);
  EXPECT_EQ(r.lines[0]["msg"], "success");
  EXPECT_EQ(r.lines[0]["data"]["downloadName"], "");
  std::string url = r.lines[0]["data"]["downloadUrl"];
  ASSERT_EQ(url.rfind("/cache/holiday_", 0), 0u) << url;
  ASSERT_EQ(url.substr(url.size() - 5), ".webp");
  // The download keeps the uploaded stem and adds 13 digits and 8 hex digits, so repeated
  // conversions of one name do not collide.
  EXPECT_THAT(url, ::testing::MatchesRegex("/cache/holiday_[0-9]{13}_[0-9a-f]{8}\\.webp"));
  // `/cache/` is 7 characters long, so `substr(7)` leaves the bare file name to look up in the
  // cache directory.
  std::string webp = testkit::ReadFile(s.CacheDir() + "/" + url.substr(7));
  // A WebP file starts with `RIFF` and a 4-byte size, so the format name stands at offset 8. `VP8
  // ` with its trailing space is the lossy chunk; lossless data would say `VP8L`.
  EXPECT_EQ(webp.substr(8, 8), "WEBPVP8 ");
}

TEST(ImageConverterEndpoint, OutOfRangeQualityMeans90) {
  auto& s = MediaServer::Get();
  const std::string jpeg = Jpeg();
  std::string want, fmt;
  // The expected bytes come from calling the converter directly at 90. Comparing whole files works
  // because the same input and quality encode to the same output.
  ASSERT_FALSE(image::ConvertImage("jpeg", jpeg, 90, &want, &fmt));
  for (const char* q : {"0", "101", "word"}) {
    auto r = s.Post("/api/tool/image-converter",
                    {{"file", jpeg, "q.jpg", "image/jpeg"}, {"format", "jpeg", "", ""}, {"quality", q, "", ""}});
    ASSERT_EQ(r.status, 200) << r.body;
    std::string url = r.lines[0]["data"]["downloadUrl"];
    EXPECT_EQ(testkit::ReadFile(s.CacheDir() + "/" + url.substr(7)), want) << q;
  }
}

// An unsupported input gives 400 and an unknown target format gives 500. The neutral name `in.bin`
// and the empty content type mean that the reported type has to come from the data. `jpg` is
// refused because the format is called `jpeg`.
TEST(ImageConverterEndpoint, Refusals) {
  auto& s = MediaServer::Get();
  struct Case {
    std::string data, format;
    int status;
    std::string message;
  } cases[] = {
      {kGif, "png", 400, "only support jpeg and png, current type is image/gif"},
      {"just some words", "png", 400, "only support jpeg and png, current type is text/plain; charset=utf-8"},
      {testmodels::TinyPNG(), "jpg", 500, "wrong format"},
      {testmodels::TinyPNG(), "bmp", 500, "wrong format"},
  };
  for (auto& c : cases) {
    auto r = s.Post("/api/tool/image-converter", {{"file", c.data, "in.bin", ""}, {"format", c.format, "", ""}});
    EXPECT_EQ(r.status, c.status) << c.message;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines[0]["data"], c.message);
  }
}

TEST(ImageConverterEndpoint, SvgThroughInkscape) {
  auto& s = MediaServer::Get();
  auto r = s.Post("/api/tool/image-converter",
                  {{"file", testmodels::TinyPNG(), "logo.png", "image/png"}, {"format", "svg", "", ""}});
  // The status is tested first, so a successful reply never has its line read as an error text.
  // Only this exact message skips the test; other failures still count.
  if (r.status == 500 && r.lines[0]["data"] == "inkscape 未安装！brew install inkscape") GTEST_SKIP() << "no inkscape";
  ASSERT_EQ(r.status, 200) << r.body;
  std::string url = r.lines[0]["data"]["downloadUrl"];
  ASSERT_EQ(url.rfind("/cache/logo_", 0), 0u) << url;
  EXPECT_NE(testkit::ReadFile(s.CacheDir() + "/" + url.substr(7)).find("<svg"), std::string::npos);
}

TEST(ImageConverterEndpoint, OnlyBitmapsReachInkscape) {
  // An SVG (or any document) can name further files for Inkscape to pull in.
  auto& s = MediaServer::Get();
  testkit::TempDir secret_dir;
  testkit::WriteFile(secret_dir / "secret.png", testmodels::TinyPNG());
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
                          "<image xlink:href=\"file://" + (secret_dir / "secret.png").string() +
                          "\" width=\"8\" height=\"8\"/></svg>";
  // Takes every name in the cache directory, so the comparison at the end notices a leftover of
  // whatever name.
  auto before = s.CacheFilesWith("");
  auto r = s.Post("/api/tool/image-converter", {{"file", svg, "logo.svg", "image/svg+xml"}, {"format", "svg", "", ""}});
  EXPECT_EQ(r.status, 400) << r.body;
  // The refusal must not repeat the path that the SVG refers to.
  EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
  EXPECT_EQ(s.CacheFilesWith(""), before);
}

TEST(ImageConverterEndpoint, ParallelConversionsOfOneNameGetTheirOwnFiles) {
  auto& s = MediaServer::Get();
  // The vector has its full size before the threads start, and each thread writes only its own
  // element, so no lock is needed. A failed request leaves its element empty.
  std::vector<std::string> urls(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      auto r = s.Post("/api/tool/image-converter",
                      {{"file", testmodels::TinyPNG(), "same.png", "image/png"}, {"format", "webp", "", ""}});
      if (r.status == 200) urls[i] = r.lines[0]["data"]["downloadUrl"];
    });
  for (auto& t : ts) t.join();
  std::set<std::string> distinct(urls.begin(), urls.end());
  EXPECT_EQ(distinct.size(), 8u);
  // Eight distinct values could still include one empty string from a single failure, so that case
  // is ruled out separately.
  EXPECT_EQ(distinct.count(""), 0u);
}

TEST(ImageConverterEndpoint, AHangUpStopsInkscape) {
  auto& s = MediaServer::Get();
  auto before = s.CacheFilesWith("");
  audiotest::SlowTool slow("inkscape", "/usr/bin/inkscape");
  std::thread client([&] {
    httplib::Client c("127.0.0.1", s.Port());
    c.set_read_timeout(1, 0);  // then it hangs up
    // After one second without an answer the client gives up and closes the connection, so an
    // empty result is expected here.
    EXPECT_FALSE(c.Post("/api/tool/image-converter",
                        httplib::MultipartFormDataItems{{"file", testmodels::TinyPNG(), "logo.png", "image/png"},
                                                        {"format", "svg", "", ""}}));
  });
  int pid = slow.WaitStarted();
  // Joined before the ASSERT, because ASSERT returns from the test at once and destroying a thread
  // that is still joinable would end the process.
  client.join();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(audiotest::SlowTool::WaitGroupGone(pid)) << "Inkscape outlived its client";
  // The server may still be removing files after the process group has gone, so the directory is
  // polled up to 100 times at 20 ms, about 2 seconds.
  for (int i = 0; i < 100 && s.CacheFilesWith("") != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(s.CacheFilesWith(""), before) << "no saved upload or empty SVG left";
}

}  // namespace

