// Decoding and shrinking under a small pixel budget (set before the budget
// is first used).
#include <gtest/gtest.h>

#include <cstdlib>

#include "media/budget/shared.h"
#include "media/image/codecs.h"
#include "media/image/convert.h"
#include "media/image/scale.h"

namespace {

const bool kSmallBudget = ::setenv("ZARU_PIXEL_BUDGET", "10000", 1) == 0;

image::Image Solid(int w, int h, uint8_t v) {
  image::Image img(w, h);
  for (auto& b : img.pix) b = v;
  return img;
}

TEST(ImageBudget, DecodedPicturesHoldTheirPixelsAndTheTooLargeAreRefused) {
  ASSERT_TRUE(kSmallBudget);
  auto& px = budget::SharedPixels();
  ASSERT_EQ(px.total(), 10000);
  std::string small, big;
  ASSERT_FALSE(image::EncodePNG(Solid(50, 40, 0x80), image::kPNGDefaultCompression, &small));
  ASSERT_FALSE(image::EncodePNG(Solid(101, 100, 0x80), image::kPNGDefaultCompression, &big));
  {
    image::Image img;
    ASSERT_FALSE(image::decodeImage(small, &img));
    EXPECT_EQ(px.Stats().in_use, 2000);
    image::Image moved = std::move(img);
    EXPECT_EQ(px.Stats().in_use, 2000);
  }
  EXPECT_EQ(px.Stats().in_use, 0);
  std::string out, fmt;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"png", big}, {"webp", ""}, {"jpeg", ""}};
  ASSERT_FALSE(image::EncodeWebP(Solid(101, 100, 0xff), 80, &cases[1].bytes));
  ASSERT_FALSE(image::EncodeJPEG(Solid(101, 100, 0xff), 80, &cases[2].bytes));
  for (auto& c : cases) {
    auto err = image::ConvertImage("png", c.bytes, 90, &out, &fmt);
    EXPECT_EQ(err.message(), "image.Decode failde: " + std::string(c.name) +
                                 ": a 101 x 100 picture is larger than the whole pixel budget (10000 pixels)");
  }
  // a JPEG that may come out smaller is decoded at half size, within the budget
  {
    image::Image half;
    ASSERT_FALSE(image::decodeImage(cases[2].bytes, &half, base::Context::Background(), 1000));
    EXPECT_EQ(half.width, 51);
    EXPECT_EQ(half.height, 50);
    EXPECT_EQ(half.Row(20)[0], 0xff);
  }
  // a caller that has gone gets nothing, however small
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  image::Image img;
  EXPECT_EQ(image::decodeImage(small, &img, ctx).message(), "png: cancelled while waiting for the pixel budget");
  EXPECT_EQ(px.Stats().in_use, 0);
}

TEST(ShrinkToArea, KeepsSmallPicturesAndAveragesLargeOnes) {
  image::Image same = image::ShrinkToArea(Solid(10, 10, 7), 100);
  EXPECT_EQ(same.width, 10);
  // left half black, right half white: the halves stay apart, each side shrinks alike
  image::Image img(400, 100);
  for (int y = 0; y < 100; ++y)
    for (int x = 200; x < 400; ++x)
      for (int c = 0; c < 4; ++c) img.Row(y)[x * 4 + c] = 0xff;
  image::Image s = image::ShrinkToArea(std::move(img), 400);
  EXPECT_EQ(s.width, 40);
  EXPECT_EQ(s.height, 10);
  EXPECT_EQ(s.Row(5)[0], 0);
  EXPECT_EQ(s.Row(5)[39 * 4], 0xff);
  EXPECT_EQ(s.Row(5)[3], 0);
  // a 1-pixel-high strip keeps a side of at least one pixel
  image::Image strip = image::ShrinkToArea(Solid(10000, 1, 9), 50);
  EXPECT_EQ(strip.height, 1);
  EXPECT_LE(strip.width, 50);
  EXPECT_EQ(strip.Row(0)[0], 9);
}

}  // namespace
