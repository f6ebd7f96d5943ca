// The image and PDF capabilities over the real engine on the tiny test models.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "capabilities/image_describe.h"
#include "capabilities/image_extract.h"
#include "capabilities/pdf_extract.h"
#include "capabilities/pdf_question.h"
#include "engine/model/engine.h"
#include "models/test_models.h"
#include "media/pdf/pool.h"
#include "testkit/pdf_writer.h"
#include "testkit/testkit.h"

namespace {

using testkit::RecordingSink;

// One engine serves the whole suite through the static engine_, while gtest builds a new fixture
// object for each test, so dir_ and tmp_ start empty each time. Input files are written to dir_
// and page images go to tmp_, which lets the leftover check look at tmp_ without meeting the
// inputs.
class MediaCaps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The local unique_ptr owns the engine until the assertion has passed. If Open fails,
    // ASSERT_FALSE returns early, engine_ stays null and SetUp then fails the tests.
    std::unique_ptr<engine::Engine> e;
    auto err = engine::Engine::Open(testmodels::Never(), std::string(ZARU_STAGE_DIR) + "/lib/zaru/llamacpp",
                                  testmodels::Projector(), engine::Options{1, 2}, &e);
    ASSERT_FALSE(err) << err.message();
    engine_ = e.release();
  }
  static void TearDownTestSuite() {
    // Free() has to come before delete, since it is called on the live object. The null check
    // covers a suite whose Open failed.
    if (engine_) engine_->Free();
    delete engine_;
    engine_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the bodies may use engine_
    // without checking it.
    ASSERT_TRUE(engine_);
    // Page images go to the temporary folder; give every test its own.
    setenv("TMPDIR", tmp_.str().c_str(), 1);
  }
  void TearDown() override { unsetenv("TMPDIR"); }

  // Without a sink the result is the list of recorded events. With a caller's sink the result is
  // an empty vector, and the caller must read the events from its own sink. The limit of 3 keeps
  // each generation short.
  std::vector<std::string> Run(capabilities::Capability& cap, core::Payload payload, core::TokenSink* sink = nullptr,
                               base::Context ctx = base::Context::Background()) {
    // This prefix comes back as an event when a capability announces itself; the question test
    // expects it as its second event.
    RecordingSink rec("AI 回答：");
    cap.Run(capabilities::CapContext{ctx, std::move(payload), 3}, sink ? sink : &rec);
    return sink ? std::vector<std::string>{} : rec.Events();
  }
  std::string WritePdf(const std::vector<testkit::PdfPage>& pages) {
    auto p = (dir_ / "doc.pdf").string();
    testkit::WriteFile(p, testkit::MakePdf(pages));
    return p;
  }
  bool TempImagesLeft() const {
    // The scan covers the top level of tmp_ and matches on the start of the file name, so other
    // temporary files do not count as leftovers.
    for (auto& e : std::filesystem::directory_iterator(tmp_.path()))
      if (e.path().filename().string().rfind("zaru-pdf-", 0) == 0) return true;
    return false;
  }

  static engine::Engine* engine_;
  testkit::TempDir dir_, tmp_;
};
engine::Engine* MediaCaps::engine_ = nullptr;

// Events with the model's own pieces folded into one "model" entry, so the
// frame around them can be compared exactly.
std::vector<std::string> Frame(const std::vector<std::string>& events, const std::vector<std::string>& fixed) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    // Events that are not tokens, such as errors and "done", belong to the frame and are kept as
    // they are.
    bool own = e.rfind("token:", 0) != 0;
    // The entries of `fixed` are given without the "token:" mark, which is added here for the
    // comparison.
    for (const auto& f : fixed) own |= e == "token:" + f;
    if (own) {
      out.push_back(e);
    } else if (out.empty() || out.back() != "model") {
      // A run of model pieces becomes one entry: heading, "a", "b", separator folds to heading,
      // "model", separator. The result therefore does not depend on how many pieces the model
      // sends, but a page or image with no piece at all leaves no "model" entry.
      out.push_back("model");
    }
  }
  return out;
}

TEST_F(MediaCaps, ImageCapabilitiesHeadEachImageAndGoOnAfterAFailure) {
  // The heading is expected to show just the part before the "zaru__cache__" marker, so this long
  // name must come out as "photo.png".
  auto saved = (dir_ / "photo.pngzaru__cache__1734567890123456789.png").string();
  testmodels::WriteTinyPNG(saved);
  // This file is not created, so the second image fails while the first one succeeds.
  auto missing = (dir_ / "gone.jpg").string();
  capabilities::ImageExtractCab extract(engine_);
  capabilities::ImageDescribeCab describe(engine_);
  for (capabilities::Capability* cap : {static_cast<capabilities::Capability*>(&extract), static_cast<capabilities::Capability*>(&describe)}) {
    auto ev = Frame(Run(*cap, {{"images", {saved, missing}}}), {"**photo.png**\n", "**gone.jpg**\n", "\n\n"});
    // Each image gives a heading, one body entry and a separator, so two images and the final
    // "done" make 2 * 3 + 1 = 7. The assertion also guards the indexing below.
    ASSERT_EQ(ev.size(), 7u) << cap->Name() << ": " << testing::PrintToString(ev);
    EXPECT_EQ(ev[0], "token:**photo.png**\n");
    EXPECT_EQ(ev[1], "model");
    EXPECT_EQ(ev[2], "token:\n\n");
    EXPECT_EQ(ev[3], "token:**gone.jpg**\n");
    // For the missing image the error stands where the model's text would be, and the separator
    // still follows it. The wording of the error is left open.
    EXPECT_EQ(ev[4].rfind("error:", 0), 0u);
    EXPECT_EQ(ev[5], "token:\n\n");
    EXPECT_EQ(ev[6], "done");
  }
}

// The real engine, with every sampler it builds and every sampler a
// generation is handed noted down.
class SamplerWatch : public core::CoreLLM {
 public:
  explicit SamplerWatch(core::CoreLLM* real) : real_(real) {}
  llama_sampler* BuildGenStyle(const core::SamplerSettings& st) override {
    // The pointer is passed on unchanged, so entries of `built` and `used` can be compared by
    // identity.
    built.push_back(real_->BuildGenStyle(st));
    return built.back();
  }
  std::string DESC() override { return real_->DESC(); }
  base::Error Embed(const std::string& t, std::vector<float>* out) override { return real_->Embed(t, out); }
  base::Error GenerateX(const base::Context& ctx, const core::Mode& mode, const std::vector<std::string>& images,
                        const std::vector<core::ChatMessage>& messages, core::TokenSink* sink, int32_t max_tokens,
                        llama_sampler* sampler) override {
    used.push_back(sampler);
    return real_->GenerateX(ctx, mode, images, messages, sink, max_tokens, sampler);
  }
  std::vector<llama_sampler*> built, used;

 private:
  // Borrowed: the watch does not delete it, so the real engine must outlive the watch.
  core::CoreLLM* real_;
};

TEST_F(MediaCaps, ImageDescribeUsesOneSamplerForAllImages) {
  auto png = (dir_ / "a.png").string();
  testmodels::WriteTinyPNG(png);
  SamplerWatch watch(engine_);
  capabilities::ImageDescribeCab describe(&watch);
  // The same path given three times counts as three images and leads to three generations.
  auto ev = Run(describe, {{"images", {png, png, png}}});
  EXPECT_EQ(ev.back(), "done");
  ASSERT_EQ(watch.built.size(), 1u);
  // Comparing with three copies of the one built pointer checks the number of generations and the
  // sampler of each in one step.
  EXPECT_EQ(watch.used, std::vector<llama_sampler*>(3, watch.built[0]));
}

TEST_F(MediaCaps, ImageCapabilitiesValidateImages) {
  capabilities::ImageExtractCab extract(engine_);
  capabilities::ImageDescribeCab describe(engine_);
  // The full event list is compared, which shows that a rejected payload sends no heading before
  // its error. An array of numbers is refused with the same message as a plain string, while an
  // empty array is valid and gives just "done".
  struct Case {
    core::Payload payload;
    std::vector<std::string> want;
  } cases[] = {
      {core::Payload::object(), {"error:missing images", "done"}},
      {{{"images", "a.png"}}, {"error:images must be an array", "done"}},
      {{{"images", {1, 2}}}, {"error:images must be an array", "done"}},
      {{{"images", core::Payload::array()}}, {"done"}},
  };
  for (auto& c : cases)
    for (capabilities::Capability* cap : {static_cast<capabilities::Capability*>(&extract), static_cast<capabilities::Capability*>(&describe)})
      EXPECT_EQ(Run(*cap, c.payload), c.want) << cap->Name() << " " << c.payload.dump();
}

TEST_F(MediaCaps, PdfExtractReadsFortyFivePagesInThreeBatches) {
  std::vector<testkit::PdfPage> pages(45);
  for (int i = 0; i < 45; ++i) pages[i].lines = {"Page number " + std::to_string(i + 1)};
  auto path = WritePdf(pages);
  capabilities::PDFExtractCab cap(engine_);
  // The counter is shared by the whole process and earlier tests add to it, so the test takes a
  // difference: 1 + 3 batches = 4.
  const int before = pdf::GlobalPoolStats().borrowed;
  auto ev = Run(cap, {{"path", path}});
  EXPECT_EQ(pdf::GlobalPoolStats().borrowed - before, 4);  // the document's own plus one per batch
  // Pages with a text layer do not reach the model, so the output can be compared exactly: 45
  // pages with three events each plus "done" make 136 events.
  std::vector<std::string> want;
  for (int i = 1; i <= 45; ++i) {
    want.push_back("token:**第 " + std::to_string(i) + " 页**\n");
    want.push_back("token:Page number " + std::to_string(i));
    want.push_back("token:\n\n");
  }
  want.push_back("done");
  EXPECT_EQ(ev, want);
  EXPECT_EQ(pdf::GlobalPoolStats().out, 0);
}

TEST_F(MediaCaps, PdfExtractRecognisesPagesWithoutText) {
  // These two pages lie on either side of the text limit: ten characters are taken as the page's
  // text, three are not. The exact limit is not pinned here.
  testkit::PdfPage ten, cjk;
  ten.lines = {"abcdefghij"};
  cjk.cjk = U"中文字";
  auto path = WritePdf({testkit::ScannedPage(), ten, cjk});
  capabilities::PDFExtractCab cap(engine_);

  // Recognition on: the scanned and the three-character page go to the model.
  auto on = Frame(Run(cap, {{"path", path}}), {"**第 1 页**\n", "**第 2 页**\n", "**第 3 页**\n", "\n\n", "abcdefghij"});
  EXPECT_EQ(on, (std::vector<std::string>{"token:**第 1 页**\n", "model", "token:\n\n", "token:**第 2 页**\n",
                                          "token:abcdefghij", "token:\n\n", "token:**第 3 页**\n", "model",
                                          "token:\n\n", "done"}));
  EXPECT_FALSE(TempImagesLeft());

  // "Q": pages without text contribute their heading and the separator only.
  auto q = Run(cap, {{"path", path}, {"scene", "Q"}});
  // Frame is not used here, so a single piece from the model would break the comparison.
  EXPECT_EQ(q, (std::vector<std::string>{"token:**第 1 页**\n", "token:\n\n", "token:**第 2 页**\n",
                                         "token:abcdefghij", "token:\n\n", "token:**第 3 页**\n", "token:\n\n",
                                         "done"}));
  EXPECT_FALSE(TempImagesLeft());
}

TEST_F(MediaCaps, PdfExtractFailures) {
  auto junk = (dir_ / "junk.pdf").string();
  // The file can be read but not parsed, so it fails one step later than the missing file and with
  // a different message.
  testkit::WriteFile(junk, "%PDF-1.4 but nothing else");
  auto missing = (dir_ / "none.pdf").string();
  capabilities::PDFExtractCab cap(engine_);
  EXPECT_EQ(Run(cap, {{"path", junk}}),
            (std::vector<std::string>{"error:pdf.OpenDocument failed: pdfium: file not in PDF format or corrupted",
                                      "done"}));
  EXPECT_EQ(Run(cap, {{"path", missing}}),
            (std::vector<std::string>{"error:get pdfBytes failed: open " + missing + ": no such file or directory",
                                      "done"}));
  EXPECT_EQ(Run(cap, core::Payload::object()), (std::vector<std::string>{"error:missing 'path' parameter", "done"}));
  // A document with no pages is not an error and yields "done" alone.
  EXPECT_EQ(Run(cap, {{"path", WritePdf({})}}), (std::vector<std::string>{"done"}));
  EXPECT_EQ(pdf::GlobalPoolStats().out, 0);
}

// Forwards to a recording sink and cancels once page 7's recognition has begun.
class CancelOnPage7 : public RecordingSink {
 public:
  explicit CancelOnPage7(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  void OnToken(std::string_view piece) override {
    RecordingSink::OnToken(piece);
    // This check comes before the arming below, so the heading of page 7 does not cancel by
    // itself. The next piece other than a separator does, and by then recognition of the page is
    // running.
    if (armed_ && piece != "\n\n") {
      cancel_();
      armed_ = false;
    }
    if (piece == "**第 7 页**\n") armed_ = true;
  }

 private:
  base::CancelFunc cancel_;
  bool armed_ = false;
};

TEST_F(MediaCaps, PdfExtractStopsQuietlyAfterTheCancelledPage) {
  std::vector<testkit::PdfPage> pages(10, testkit::ScannedPage(40, 50));
  auto path = WritePdf(pages);
  capabilities::PDFExtractCab cap(engine_);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  CancelOnPage7 sink(cancel);
  // Called directly rather than through Run, because the limit of 50 leaves page 7 room to be
  // cancelled in the middle of its generation.
  cap.Run(capabilities::CapContext{ctx, {{"path", path}}, 50}, &sink);
  auto ev = sink.Events();
  ASSERT_GE(ev.size(), 3u);
  // The cancelled page is still closed with its separator, and the cancellation itself is not
  // reported as an error.
  EXPECT_EQ(ev[ev.size() - 2], "token:\n\n");
  EXPECT_EQ(ev.back(), "done");
  EXPECT_TRUE(sink.Errors().empty());
  EXPECT_NE(std::find(ev.begin(), ev.end(), "token:**第 7 页**\n"), ev.end());
  EXPECT_EQ(std::find(ev.begin(), ev.end(), "token:**第 8 页**\n"), ev.end());
  EXPECT_FALSE(TempImagesLeft());
}

TEST_F(MediaCaps, PdfQuestionValidatesThenAnnounces) {
  capabilities::QuestionPDFCab cap(engine_);
  // Each of these payloads lacks one key, and no prefix is sent before the error, so validation
  // comes ahead of the announcement.
  EXPECT_EQ(Run(cap, {{"pdf", "text"}}), (std::vector<std::string>{"error:missing 'question' parameter", "done"}));
  EXPECT_EQ(Run(cap, {{"question", "q"}}), (std::vector<std::string>{"error:missing 'pdf' parameter", "done"}));
  auto ev = Run(cap, {{"pdf", "some document text"}, {"question", "what is it?"}});
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev[0], "prefix");
  EXPECT_EQ(ev[1], "token:AI 回答：");
  EXPECT_EQ(ev.back(), "done");
  EXPECT_TRUE(std::none_of(ev.begin(), ev.end(), [](auto& e) { return e.rfind("error:", 0) == 0; }));
}

}  // namespace
