#include "media/image/merge.h"

#include <gtest/gtest.h>

#include "media/image/codecs.h"
#include "media/image/file_bytes.h"
#include "testkit/testkit.h"

namespace {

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

const uint8_t* Px(const image::Image& im, int x, int y) { return im.Row(y) + x * 4; }

TEST(MergeVertically, NarrowOverWideLeavesTransparentBand) {
  auto out = image::MergeVertically({Filled(100, 50, 255, 0, 0), Filled(200, 30, 0, 0, 255)});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width, 200);
  EXPECT_EQ(out->height, 80);
  EXPECT_EQ(Px(*out, 99, 49)[0], 255);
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
  EXPECT_EQ(Px(out, 4, 5)[2], 6);

  auto missing = (dir / "none.png").string();
  EXPECT_EQ(image::MergeImagesFromFiles({(dir / "a.png").string(), missing}, &out).message(),
            "open " + missing + ": no such file or directory");
  EXPECT_EQ(image::MergeImagesFromFiles({(dir / "c.png").string()}, &out).message(),
            "png: invalid format: not a PNG file");
}

}  // namespace
