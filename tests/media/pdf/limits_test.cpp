/*
 * Checks the arithmetic that bounds PDF rendering, then that a real document obeys it. The first
 * tests work on plain page sizes in points, where a side in pixels is points x DPI / 72 rounded
 * up. The last one builds a two-page PDF in memory, reads its sizes back, renders a page and looks
 * at the pixel lease held by the image.
 */
#include <gtest/gtest.h>

#include "media/pdf/limits.h"
#include "media/pdf/pool.h"
#include "testkit/pdf_writer.h"

namespace {

using pdf::PageSize;

const PageSize kA4{595, 842};

TEST(PdfLimits, LongImageChecksCountPagesAndResult) {
  pdf::LongImageLimits l;
  l.max_pages = 100;
  l.max_page_pixels = int64_t(64) << 20;
  struct Case {
    const char* name;
    std::vector<PageSize> pages;
    int dpi;
    std::string want;  // "" for accepted
  } cases[] = {
      {"three A4 at 200", {kA4, kA4, kA4}, 200, ""},
      {"too many pages", std::vector<PageSize>(101, kA4), 10, "the PDF has 101 pages; at most 100 pages per job"},
      {"giant page", {kA4, {14400, 14400}}, 100,
       "page 2 at 100 DPI would be 20000 x 20000 pixels, more than the pixel budget (67108864 pixels)"},
      {"absurd DPI", {kA4}, 100000, "page 1 at 100000 DPI would be 826389 x 1169445 pixels, more than the pixel "
                                    "budget (67108864 pixels)"},
      {"empty page", {{0, 842}}, 72, "page 1 has no usable size at 72 DPI"},
      {"too many rows", std::vector<PageSize>(100, {595, 14400}), 72,
       "the long image would be 595 x 1440000 pixels: more than 1000000 rows"},
  };
  // The messages show the order of magnitude and the rounding: 14400 x 100 / 72 = 20000, and 842 x
  // 100000 / 72 = 1169444.4 becomes 1169445. An accepted job gives an empty message.
  for (const auto& c : cases) EXPECT_EQ(pdf::CheckLongImage(c.pages, c.dpi, l).message(), c.want) << c.name;
  // Each page has 595 x 842 = 500990 pixels and passes alone; stacked they make 595 x 1684 =
  // 1001980, just over the limit.
  l.max_pixels = 1000 * 1000;
  EXPECT_EQ(pdf::CheckLongImage({kA4, kA4}, 72, l).message(),
            "the long image would be 595 x 1684 pixels: more than 1000000 pixels");
}

TEST(PdfLimits, FitDPIKeepsTheWantedDPIOrTheHighestThatFits) {
  EXPECT_EQ(pdf::FitDPI(kA4, 260, int64_t(16) << 20), 260);  // 2149 x 3041
  const PageSize giant{14400, 14400};
  // A side is 200 x DPI pixels and the budget is 16777216. At 20 DPI the page takes 4000 x 4000 =
  // 16000000, at 21 DPI 4200 x 4200 = 17640000, so 20 is the highest that fits.
  int dpi = pdf::FitDPI(giant, 260, int64_t(16) << 20);
  ASSERT_GT(dpi, 0);
  EXPECT_LE(pdf::SidePixels(14400, dpi) * pdf::SidePixels(14400, dpi), int64_t(16) << 20);
  EXPECT_GT(pdf::SidePixels(14400, dpi + 1) * pdf::SidePixels(14400, dpi + 1), int64_t(16) << 20);
  // Even 1 DPI needs 200 x 200 pixels, so 0 reports that nothing fits.
  EXPECT_EQ(pdf::FitDPI(giant, 260, 10), 0);
  EXPECT_EQ(pdf::FitDPI({0, 0}, 260, 1000), 0);
}

TEST(PdfLimits, PageSizesComeFromTheDocumentAndRenderingHoldsTheBudget) {
  testkit::PdfPage a, b;
  b.width = 300;
  b.height = 100;
  std::unique_ptr<pdf::Instance> inst;
  ASSERT_FALSE(pdf::GetInstance(&inst));
  pdf::DocRef doc;
  ASSERT_FALSE(inst->OpenDocument(std::make_shared<const std::string>(testkit::MakePdf({a, b})), &doc));
  PageSize size;
  // Pages count from 0: index 1 is b, and index 2 is already past the end.
  ASSERT_FALSE(inst->GetPageSize(doc, 1, &size));
  EXPECT_EQ(size.width_pt, 300);
  EXPECT_EQ(size.height_pt, 100);
  EXPECT_TRUE(inst->GetPageSize(doc, 2, &size));
  image::Image img;
  ASSERT_FALSE(inst->RenderPageInDPI(doc, 1, 144, false, &img));
  EXPECT_EQ(img.width, 600);
  // The lease counts pixels, not bytes: 144 DPI doubles 300 x 100 points to 600 x 200.
  EXPECT_EQ(img.lease.count(), 600 * 200);
  // a cancelled caller gets no pixels and renders nothing
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  image::Image none;
  auto err = inst->RenderPageInDPI(doc, 0, 72, false, &none, ctx);
  EXPECT_EQ(err.message(), "pdfium: cancelled while waiting for the pixel budget");
}

}  // namespace
