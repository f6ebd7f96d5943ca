// The PDF endpoints over HTTP on loopback, against the real application.
#include <gtest/gtest.h>

#include <thread>

#include "media/image/codecs.h"
#include "media_server.h"
#include "media/pdf/pool.h"
#include "testkit/pdf_writer.h"
#include "testkit/testkit.h"
#include "web/endpoints/pdf/routes.h"
#include "web/endpoints/pdf/utf8_cut.h"

namespace {

using mediatest::MediaServer;
using testkit::MakePdf;
using testkit::PdfPage;

// Posts generated PDFs to the long-image, text-extraction and question endpoints of one shared
// MediaServer, then checks the status, the streamed content and what stays behind in the cache
// folder. The server outlives a single test, so the question test compares the recorded payloads
// with a count taken before its own request. The last test calls CutUTF8 directly, with lengths
// chosen around the 24000-byte limit.
PdfPage TextPage(const std::string& text) {
  PdfPage p;
  p.lines = {text};
  return p;
}

TEST(Pdf2LongEndpoint, StacksThreeA4PagesAt200Dpi) {
  auto& s = MediaServer::Get();
  std::string pdf = MakePdf({TextPage("one"), TextPage("two"), TextPage("three")});
  auto r = s.Post("/api/tool/pdf2long", {{"file", pdf, "report.pdf", "application/pdf"}, {"dpi", "200", "", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string name = r.lines[0]["data"]["downloadName"];
  EXPECT_EQ(r.lines[0]["data"]["downloadUrl"], "/cache/" + name);
  ASSERT_EQ(name.rfind("report_", 0), 0u) << name;
  ASSERT_EQ(name.substr(name.size() - 4), ".png");
  image::Image img;
  ASSERT_FALSE(image::DecodePNG(testkit::ReadFile(s.CacheDir() + "/" + name), &img));
  EXPECT_EQ(img.width, 1653);
  // Three pages of 2339 rows each: A4's 842 points at 200/72 pixels per point are 2338.9.
  EXPECT_EQ(img.height, 7017);
  EXPECT_TRUE(s.CacheFilesWith("pdf_long_").empty());
}

TEST(Pdf2LongEndpoint, Failures) {
  auto& s = MediaServer::Get();
  std::string pdf = MakePdf({TextPage("one")});
  struct Case {
    httplib::MultipartFormDataItems items;
    int status;
    // Compared in full with the "data" of the first reply line, so a changed wording fails here
    // too.
    std::string data;
  } cases[] = {
      {{{"file", pdf, "a.pdf", ""}}, 500, "渲染第 1 页失败: no DPI given"},
      {{{"file", pdf, "a.pdf", ""}, {"dpi", "many", "", ""}}, 500, "渲染第 1 页失败: no DPI given"},
      {{{"file", MakePdf({}), "empty.pdf", ""}, {"dpi", "200", "", ""}}, 500, "PDF 页数为 0"},
      {{{"file", "not a pdf", "x.pdf", ""}, {"dpi", "200", "", ""}}, 500, "pdfium: file not in PDF format or corrupted"},
      {{{"dpi", "200", "", ""}}, 400, "未找到上传文件"},
  };
  for (auto& c : cases) {
    auto r = s.Post("/api/tool/pdf2long", c.items);
    EXPECT_EQ(r.status, c.status) << c.data;
    // Stops the test before lines[0] is read from an empty reply.
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines[0]["data"], c.data);
  }
  auto bad = s.PostRaw("/api/tool/pdf2long", "{}", "application/json");
  EXPECT_EQ(bad.status, 400);
  // Only the prefix is pinned; the detail after it may vary.
  EXPECT_EQ(bad.lines[0]["data"].get<std::string>().rfind("upload error: ", 0), 0u);
  EXPECT_TRUE(s.CacheFilesWith("pdf_long_").empty());
}

TEST(Pdf2LongEndpoint, SixAtOnceShareTheFiveInstances) {
  auto& s = MediaServer::Get();
  std::string pdf = MakePdf({TextPage("a"), TextPage("b")});
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // is reallocated under them.
  std::vector<int> status(6, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      status[i] = s.Post("/api/tool/pdf2long", {{"file", pdf, "c.pdf", ""}, {"dpi", "150", "", ""}}).status;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(status, std::vector<int>(6, 200));
  // An upper bound, not an equality: the six requests may not overlap enough to have five
  // instances out at once.
  EXPECT_LE(pdf::GlobalPoolStats().peak_out, 5);
  EXPECT_EQ(pdf::GlobalPoolStats().out, 0);
}

TEST(PdfExtractTextEndpoint, StreamsPagesAndDropsTheSavedCopy) {
  auto& s = MediaServer::Get();
  std::string pdf = MakePdf({TextPage("Hello from page one"), testkit::ScannedPage()});
  auto r = s.Post("/api/tool/pdf_extract_text", {{"file", pdf, "scan.pdf", "application/pdf"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The prefix ends right after the second heading, so what the scanned page itself yields is left
  // open.
  EXPECT_EQ(r.content.rfind("**第 1 页**\nHello from page one\n\n**第 2 页**\n", 0), 0u) << r.content;
  EXPECT_EQ(r.content.substr(r.content.size() - 2), "\n\n");
  EXPECT_TRUE(s.CacheFilesWith(".pdf").empty());
}

TEST(PdfAskEndpoint, StreamsProgressThenAsksAboutTheFirst24000Bytes) {
  auto& s = MediaServer::Get();
  // 30 pages of Latin text, well past the limit.
  std::vector<PdfPage> pages;
  // 30 pages of 1000 letters are 30000 bytes even without headings, so the 24000-byte limit must
  // cut. Neighbouring pages use different letters, which makes a lost or swapped page visible.
  for (int i = 0; i < 30; ++i) pages.push_back(TextPage(std::string(1000, static_cast<char>('a' + i % 26))));
  const size_t asked_before = s.QuestionPayloads().size();
  auto r = s.Post("/api/tool/pdf_ask", {{"file", MakePdf(pages), "long.pdf", ""}, {"question", "总结", "", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string& c = r.content;
  const std::string one = "① 提取文本 开始=======================\n";
  ASSERT_EQ(c.rfind(one + "**第 1 页**\n", 0), 0u) << c.substr(0, 200);
  // The offset of this line equals the number of bytes streamed before it, and that is the total
  // the line must announce. The opening line and the page headings count as well.
  size_t two = c.find("② 提取结束，总共字节数：");
  ASSERT_NE(two, std::string::npos);
  EXPECT_NE(c.find("② 提取结束，总共字节数：" + std::to_string(two) + " =============\n"), std::string::npos);
  EXPECT_NE(c.find("③ 用户提问：总结 \n④ AI 回答："), std::string::npos);

  auto asked = s.QuestionPayloads();
  ASSERT_EQ(asked.size(), asked_before + 1);
  EXPECT_EQ(asked.back()["question"], "总结");
  // The model gets the start of the stream itself, opening line and headings included. A plain
  // substr matches the character-safe cut because the limit falls among the single-byte letters of
  // a page.
  EXPECT_EQ(asked.back()["pdf"], c.substr(0, pdf_endpoints::kAskTextLimit));
  EXPECT_TRUE(s.CacheFilesWith(".pdf").empty());
}

TEST(PdfAskEndpoint, EmptyQuestionStillRunsBothSteps) {
  auto& s = MediaServer::Get();
  const size_t asked_before = s.QuestionPayloads().size();
  // The question field is left out altogether, which must act like an empty question and not be
  // refused.
  auto r = s.Post("/api/tool/pdf_ask", {{"file", MakePdf({testkit::ScannedPage()}), "s.pdf", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  // A page without text gives only its heading when asking.
  EXPECT_NE(r.content.find("=\n**第 1 页**\n\n\n② "), std::string::npos) << r.content;
  EXPECT_NE(r.content.find("③ 用户提问： \n④ AI 回答："), std::string::npos);
  ASSERT_EQ(s.QuestionPayloads().size(), asked_before + 1);
  EXPECT_EQ(s.QuestionPayloads().back()["question"], "");
}

TEST(AskTextCut, NeverSplitsACharacter) {
  std::string ascii(24010, 'x');
  EXPECT_EQ(pdf_endpoints::CutUTF8(ascii, 24000).size(), 24000u);
  EXPECT_EQ(pdf_endpoints::CutUTF8("short", 24000), "short");
  // "中" is three bytes: alone they have a boundary at 24000; one or two
  // ASCII bytes in front move the cut back to the boundary before it.
  std::string han;
  // 8001 characters are 24003 bytes, just over the limit, so a cut is really needed.
  for (int i = 0; i < 8001; ++i) han += "中";
  EXPECT_EQ(pdf_endpoints::CutUTF8(han, 24000).size(), 24000u);
  // 1 + 7999 * 3 = 23998; one more character would end at 24001.
  EXPECT_EQ(pdf_endpoints::CutUTF8("x" + han, 24000).size(), 23998u);
  // 2 + 7999 * 3 = 23999; one more character would end at 24002.
  EXPECT_EQ(pdf_endpoints::CutUTF8("xx" + han, 24000).size(), 23999u);
  std::string four = std::string(23998, 'y') + "\xF0\x9F\x98\x80";  // an emoji across the limit
  // The four bytes would end at 24002, so the emoji is dropped whole and only the 23998 letters
  // stay.
  EXPECT_EQ(pdf_endpoints::CutUTF8(four, 24000).size(), 23998u);
}

}  // namespace
