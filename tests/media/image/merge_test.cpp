/*
 * Checks the stacking of pictures from top to bottom by three routes: in memory, from files on
 * disk, and streamed through a sink as one PNG. Parts of one solid colour but different widths let
 * a few pixels show where each part landed. The result is as wide as the widest part and as high
 * as all parts together. The in-memory result, checked first by its pixels, later serves as the
 * reference for the decoded stream.
 */
#include "media/image/merge.h"

#include <gtest/gtest.h>

#include "media/image/codecs.h"
#include "media/image/file_bytes.h"
#include "testkit/testkit.h"

namespace {

// Every pixel is opaque, so a zero alpha in a merged picture can only come from the merge.
image::Image Filled(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  image::Image im(w, h);
  for (size_t i = 0; i < im.pix.size(); i += 4) {
    im.pix[i] = r;
    im.pix[i + 1] = g;
    im.pix[i + 2] = b;
    im.pix[i + 3] = 255;
  }
  return im;
}

// Points at the pixel's four RGBA bytes inside im, without a bounds check; im must outlive the
// pointer.
const uint8_t* Px(const image::Image& im, int x, int y) { return im.Row(y) + x * 4; }

TEST(MergeVertically, NarrowOverWideLeavesTransparentBand) {
  auto out = image::MergeVertically({Filled(100, 50, 255, 0, 0), Filled(200, 30, 0, 0, 255)});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width, 200);
  EXPECT_EQ(out->height, 80);
  EXPECT_EQ(Px(*out, 99, 49)[0], 255);
  // These are the four corners of the band right of the red part: x 100 to 199, y 0 to 49.
  for (int y : {0, 49})
    for (int x : {100, 199}) EXPECT_EQ(Px(*out, x, y)[3], 0) << x << "," << y;
  EXPECT_EQ(Px(*out, 150, 50)[2], 255);
  EXPECT_EQ(Px(*out, 0, 79)[3], 255);
}

TEST(MergeVertically, EmptyListYieldsNothing) { EXPECT_FALSE(image::MergeVertically({})); }

TEST(MergeImagesFromFiles, StacksPngFilesAndReportsTheFirstBadOne) {
  testkit::TempDir dir;
  std::string a, b;
  ASSERT_FALSE(image::EncodePNG(Filled(3, 2, 1, 2, 3), image::kPNGDefaultCompression, &a));
  ASSERT_FALSE(image::EncodePNG(Filled(5, 4, 4, 5, 6), image::kPNGDefaultCompression, &b));
  testkit::WriteFile(dir / "a.png", a);
  testkit::WriteFile(dir / "b.png", b);
  testkit::WriteFile(dir / "c.png", "not a png");

  image::Image out;
  ASSERT_FALSE(image::MergeImagesFromFiles({(dir / "a.png").string(), (dir / "b.png").string()}, &out));
  EXPECT_EQ(out.width, 5);
  EXPECT_EQ(out.height, 6);
  EXPECT_EQ(Px(out, 0, 0)[0], 1);
  // The last pixel belongs to b.png: row 5 is its row 3, below the two rows of a.png.
  EXPECT_EQ(Px(out, 4, 5)[2], 6);

  auto missing = (dir / "none.png").string();
  EXPECT_EQ(image::MergeImagesFromFiles({(dir / "a.png").string(), missing}, &out).message(),
            "open " + missing + ": no such file or directory");
  EXPECT_EQ(image::MergeImagesFromFiles({(dir / "c.png").string()}, &out).message(),
            "png: invalid format: not a PNG file");
}

// The streamed stack gives what MergeVertically gives, refuses a result PNG
// cannot hold before writing a byte, and holds parts to their announced size.
TEST(PNGStack, StreamsWhatMergeVerticallyLaysOutAndRefusesEarly) {
  std::string file;
  auto sink = [&](std::string_view b) {
    file.append(b);
    return base::Error();
  };
  image::PNGStack stack;
  ASSERT_FALSE(stack.Begin({{100, 50}, {200, 30}}, false, 9, sink));
  EXPECT_TRUE(stack.HasAlpha());  // the narrow part leaves a transparent band
  ASSERT_FALSE(stack.Add(Filled(100, 50, 255, 0, 0)));
  EXPECT_EQ(stack.Finish().message(), "png: 1 images missing from the stack");
  EXPECT_EQ(stack.Add(Filled(200, 31, 0, 0, 255)).message(), "png: image 2 is 200x31, announced as 200x30");

  // The stacks share this string through sink, and leftovers from the first would stand before the
  // new signature.
  file.clear();
  image::PNGStack good;
  ASSERT_FALSE(good.Begin({{100, 50}, {200, 30}}, false, 9, sink));
  ASSERT_FALSE(good.Add(Filled(100, 50, 255, 0, 0)));
  ASSERT_FALSE(good.Add(Filled(200, 30, 0, 0, 255)));
  ASSERT_FALSE(good.Finish());
  image::Image back;
  ASSERT_FALSE(image::DecodePNG(file, &back));
  auto want = image::MergeVertically({Filled(100, 50, 255, 0, 0), Filled(200, 30, 0, 0, 255)});
  EXPECT_EQ(back.width, want->width);
  EXPECT_EQ(back.height, want->height);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing 64000 bytes (200 x 80 x 4).
  EXPECT_TRUE(back.pix == want->pix);

  file.clear();
  image::PNGStack tall;
  // Each page fits the limit, but three make 2400000000 rows, which a 32-bit int would wrap to a
  // negative height.
  std::vector<image::PNGStack::Size> pages(3, {1000, 800000000});
  EXPECT_EQ(tall.Begin(pages, false, -1, sink).message(),
            "png: 1000x2400000000 is beyond PNG's limit of 2147483647 pixels a side");
  EXPECT_TRUE(file.empty());
}

}  // namespace
