/*
 * Exercises PDF instances and the pool that lends them. The instance tests borrow from the global
 * pool, open documents built in memory, and read text or render through handles that belong to
 * that one instance. The pool tests check limits, waiting and return. Destroying the unique_ptr is
 * what gives an instance back, so scopes and resets decide when a waiter can go on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "media/pdf/pool.h"
#include "testkit/pdf_writer.h"

namespace {

using testkit::MakePdf;
using testkit::PdfPage;

std::shared_ptr<const std::string> Bytes(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Uses EXPECT because gtest's ASSERT needs a void function. On failure the caller may therefore
// receive a null pointer.
std::unique_ptr<pdf::Instance> Borrow() {
  std::unique_ptr<pdf::Instance> inst;
  auto err = pdf::GetInstance(&inst);
  EXPECT_FALSE(err) << err.message();
  return inst;
}

TEST(PdfxInstance, ReadsTextAndCountsPages) {
  PdfPage a;
  a.lines = {"Hello Zaru", "second (line)"};
  PdfPage b;
  b.cjk = U"中文字";
  PdfPage empty;
  auto inst = Borrow();
  pdf::DocRef doc;
  ASSERT_FALSE(inst->OpenDocument(Bytes(MakePdf({a, b, empty})), &doc));
  int n = 0;
  ASSERT_FALSE(inst->GetPageCount(doc, &n));
  EXPECT_EQ(n, 3);

  std::string text;
  ASSERT_FALSE(inst->GetPageText(doc, 0, &text));
  // Lines are joined with CR LF, with none after the last. A page without text succeeds with an
  // empty string.
  EXPECT_EQ(text, "Hello Zaru\r\nsecond (line)");
  ASSERT_FALSE(inst->GetPageText(doc, 1, &text));
  EXPECT_EQ(text, "中文字");
  ASSERT_FALSE(inst->GetPageText(doc, 2, &text));
  EXPECT_EQ(text, "");

  // Reading through a page held by LoadPage gives the same text.
  pdf::PageRef page;
  ASSERT_FALSE(inst->LoadPage(doc, 1, &page));
  ASSERT_FALSE(inst->GetPageText(doc, 1, &text));
  EXPECT_EQ(text, "中文字");
  EXPECT_FALSE(inst->ClosePage(page));
  // The first close ends the handle, so the same call now reports an error.
  EXPECT_TRUE(inst->ClosePage(page));

  // With three pages the valid indexes are 0 to 2; both one past the end and a negative index are
  // errors.
  EXPECT_TRUE(inst->GetPageText(doc, 3, &text));
  EXPECT_TRUE(inst->LoadPage(doc, -1, &page));
  EXPECT_FALSE(inst->CloseDocument(doc));
  EXPECT_TRUE(inst->GetPageCount(doc, &n));
}

TEST(PdfxInstance, RendersRgbaAtDpi) {
  PdfPage red;
  red.image_w = 4;
  red.image_h = 4;
  // The explicit length is needed because the bytes contain NULs; a plain conversion would stop
  // after the first byte. Sixteen pixels of 3 bytes fill the 4 x 4 image.
  for (int i = 0; i < 16; ++i) red.rgb += std::string("\xff\x00\x00", 3);
  PdfPage text;
  text.lines = {"x"};
  auto inst = Borrow();
  pdf::DocRef doc;
  ASSERT_FALSE(inst->OpenDocument(Bytes(MakePdf({red, text})), &doc));

  image::Image img;
  ASSERT_FALSE(inst->RenderPageInDPI(doc, 0, 200, false, &img));
  // Fractions round up: 595 x 200 / 72 = 1652.8 gives 1653, and 842 x 200 / 72 = 2338.9 gives
  // 2339.
  EXPECT_EQ(img.width, 1653);
  EXPECT_EQ(img.height, 2339);
  // Four bytes per pixel, so this is column 800 of row 1000, near the middle. Red also proves the
  // channel order, as BGRA would read 0, 0, 255, 255.
  const uint8_t* mid = img.Row(1000) + 800 * 4;
  EXPECT_EQ(std::vector<uint8_t>(mid, mid + 4), (std::vector<uint8_t>{255, 0, 0, 255}));

  ASSERT_FALSE(inst->RenderPageInDPI(doc, 1, 72, false, &img));
  EXPECT_EQ(img.width, 595);
  EXPECT_EQ(img.height, 842);
  // The last pixel of the page lies outside the text and must be opaque white, not transparent.
  const uint8_t* corner = img.Row(841) + 594 * 4;
  EXPECT_EQ(std::vector<uint8_t>(corner, corner + 4), (std::vector<uint8_t>{255, 255, 255, 255}));

  EXPECT_EQ(inst->RenderPageInDPI(doc, 0, 0, false, &img).message(), "no DPI given");
  EXPECT_TRUE(inst->RenderPageInDPI(doc, 0, -5, false, &img));
  EXPECT_TRUE(inst->RenderPageInDPI(doc, 9, 72, false, &img));
}

TEST(PdfxInstance, OpenFailuresAndForeignDocuments) {
  auto inst = Borrow();
  pdf::DocRef doc;
  EXPECT_EQ(inst->OpenDocument(Bytes("this is not a PDF"), &doc).message(),
            "pdfium: file not in PDF format or corrupted");
  EXPECT_TRUE(inst->OpenDocument(Bytes(""), &doc));

  // A document with no pages opens and counts 0.
  ASSERT_FALSE(inst->OpenDocument(Bytes(MakePdf({})), &doc));
  // Starts at -1 so that the 0 below must have been written by the call.
  int n = -1;
  ASSERT_FALSE(inst->GetPageCount(doc, &n));
  EXPECT_EQ(n, 0);

  // A document is known only to the instance that opened it.
  auto other = Borrow();
  // The document is still open in inst, so these errors come from asking the wrong instance.
  EXPECT_TRUE(other->GetPageCount(doc, &n));
  EXPECT_TRUE(other->CloseDocument(doc));
}

TEST(PdfxPool, LimitsWaitsAndTimesOut) {
  std::shared_ptr<pdf::Pool> pool;
  // The checks below pin one idle instance at the start, at most five lent out, and a Borrow that
  // gives up after 300 ms.
  ASSERT_FALSE(pdf::Pool::New({1, 3, 5, std::chrono::milliseconds(300)}, &pool));
  EXPECT_EQ(pool->Stats().idle, 1);
  std::vector<std::unique_ptr<pdf::Instance>> held(5);
  for (auto& h : held) ASSERT_FALSE(pool->Borrow(&h));
  EXPECT_EQ(pool->Stats().out, 5);
  EXPECT_EQ(pool->Stats().idle, 0);

  std::unique_ptr<pdf::Instance> sixth;
  auto err = pool->Borrow(&sixth);
  EXPECT_NE(err.message().find("timed out"), std::string::npos) << err.message();
  EXPECT_FALSE(sixth);

  // A waiter gets the slot of an instance given back meanwhile.
  std::thread giver([&] {
    // Much shorter than the 300 ms limit, so the Borrow below normally starts waiting first and is
    // then served in time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held[0].reset();
  });
  EXPECT_FALSE(pool->Borrow(&sixth));
  giver.join();
  // Still 5: the sixth borrower took over a freed slot instead of raising the total.
  EXPECT_EQ(pool->Stats().peak_out, 5);
  held.clear();
  sixth.reset();
  EXPECT_EQ(pool->Stats().out, 0);
  // Five instances came back but one stays idle; the surplus is not kept.
  EXPECT_EQ(pool->Stats().idle, 1);
}

TEST(PdfxPool, SixConcurrentUsersShareFiveInstances) {
  PdfPage p;
  p.lines = {"shared"};
  auto bytes = Bytes(MakePdf({p, p, p}));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      auto inst = Borrow();
      // A thread that fails just leaves without counting, and the final comparison with 6 shows
      // it.
      if (!inst) return;
      pdf::DocRef doc;
      if (inst->OpenDocument(bytes, &doc)) return;
      bool good = true;
      for (int i = 0; i < 3; ++i) {
        std::string text;
        image::Image img;
        // The &= keeps an earlier failure while later pages still run. The width is 595 x 36 / 72
        // = 297.5, rounded up to 298.
        good &= !inst->GetPageText(doc, i, &text) && text == "shared";
        good &= !inst->RenderPageInDPI(doc, i, 36, false, &img) && img.width == 298;
      }
      // Holds the instance a while so that the six threads overlap and one has to wait for a slot.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (good) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  auto s = pdf::GlobalPoolStats();
  EXPECT_LE(s.peak_out, 5);
  // The lambdas' instances are destroyed before the joins return, so none may still be out.
  EXPECT_EQ(s.out, 0);
}

}  // namespace
