// The PNG encoder's files read back through libpng to the very samples pushed,
// across pixel formats, odd widths and the seams between deflated slices.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "media/image/codecs.h"
#include "media/image/png_encoder.h"

namespace {

using image::PNGEncoder;
using image::PNGPixels;

// Smooth gradients with noisy patches and flat runs, so every filter wins somewhere.
std::vector<uint8_t> Samples(int w, int h, int bpp, uint32_t seed) {
  // mt19937 yields the same sequence for a seed on every platform, so a failing picture can be
  // reproduced.
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(size_t(w) * h * bpp);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < bpp; ++c) {
        uint8_t& s = v[(size_t(y) * w + x) * bpp + c];
        // Patterns change by 16x16 block. At x=32, y=16 the sum is 1+2=3, so the block is noise;
        // at x=16, y=16 it is 2, and row block 1 makes it flat, with channel 2 at 87. Elsewhere
        // the gradient wraps at 256.
        if ((y / 16 + x / 16) % 3 == 0) s = uint8_t(rng());
        else if ((y / 16) % 4 == 1) s = uint8_t(40 * c + 7);
        else s = uint8_t(x * (c + 1) + y * 3);
      }
  return v;
}

// libpng's reading of the file, in the file's own sample layout.
bool ReadBack(const std::string& png, PNGPixels px, int* w, int* h, std::vector<uint8_t>* out, std::string* why) {
  // The simplified libpng API needs a zeroed struct with its version set before the first call. If
  // that call fails, w, h and out stay untouched.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) {
    *why = img.message;
    return false;
  }
  // Indexed by the enum's value, which is also the number of one-byte channels per pixel; slot 0
  // only pads the table.
  static const png_uint_32 kFormat[] = {0, PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB, PNG_FORMAT_RGBA};
  img.format = kFormat[int(px)];
  *w = int(img.width);
  *h = int(img.height);
  // PNG_IMAGE_SIZE depends on the format, so the format has to be set first.
  out->assign(PNG_IMAGE_SIZE(img), 0);
  // A row stride of 0 means tightly packed rows, the layout Samples produces.
  if (!png_image_finish_read(&img, nullptr, out->data(), 0, nullptr)) {
    *why = img.message;
    return false;
  }
  return true;
}

// Collects the whole file from the sink. The band sets how many rows go into each push and should
// not affect the decoded picture.
std::string Encode(int w, int h, PNGPixels px, const std::vector<uint8_t>& s, PNGEncoder::Options opt, int band) {
  std::string file;
  PNGEncoder enc;
  auto sink = [&](std::string_view b) {
    file.append(b);
    return base::Error();
  };
  EXPECT_FALSE(enc.Begin(w, h, px, opt, sink));
  const size_t row = size_t(w) * int(px);
  // The last push may be shorter: 97 rows in bands of 7 make 13 full pushes and one of 6.
  for (int y = 0; y < h; y += band) EXPECT_FALSE(enc.PushRows(s.data() + y * row, std::min(band, h - y), row));
  EXPECT_FALSE(enc.Finish());
  return file;
}

TEST(PNGEncoder, RoundTripsEveryFormatWidthAndSliceSeam) {
  struct Case {
    PNGPixels px;
    int w, h;
    size_t slice;  // small slices put many seams in a small picture
    // The 3x500 grey case has 2000 bytes with its filter bytes, against slices of 64; the 1 << 20
    // cases are smaller than a single slice.
    int level, band;
  } cases[] = {
      {PNGPixels::kRGB, 1, 1, 1 << 20, 9, 1},        {PNGPixels::kRGB, 333, 97, 4096, 9, 7},
      {PNGPixels::kRGBA, 17, 301, 1000, -1, 300},    {PNGPixels::kRGBA, 255, 64, 1 << 20, 9, 64},
      {PNGPixels::kGrey, 1001, 41, 3000, 9, 5},      {PNGPixels::kGrey, 3, 500, 64, 6, 1},
      {PNGPixels::kGreyAlpha, 129, 77, 5000, 1, 10}, {PNGPixels::kRGB, 640, 480, 100000, 0, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.px)) + " bpp, " + std::to_string(c.w) + "x" + std::to_string(c.h));
    auto samples = Samples(c.w, c.h, int(c.px), uint32_t(c.w * 31 + c.h));
    PNGEncoder::Options opt;
    opt.level = c.level;
    opt.slice_bytes = c.slice;
    opt.threads = 3;
    std::string file = Encode(c.w, c.h, c.px, samples, opt, c.band);
    int w = 0, h = 0;
    std::vector<uint8_t> back;
    std::string why;
    ASSERT_TRUE(ReadBack(file, c.px, &w, &h, &back, &why)) << why;
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    EXPECT_TRUE(back == samples);
  }
}

// Each block has its own encoder, so the state left by one error can't influence the next check.
TEST(PNGEncoder, MisuseAndSinkFailuresAreErrors) {
  auto ok = [](std::string_view) { return base::Error(); };
  {
    PNGEncoder enc;
    EXPECT_EQ(enc.Begin(0, 5, PNGPixels::kRGB, {}, ok).message(), "png: invalid image size");
  }
  {
    PNGEncoder enc;
    // The cast comes before the shift because 1 << 31 doesn't fit an int. The height is one above
    // the limit.
    EXPECT_EQ(enc.Begin(10, int64_t(1) << 31, PNGPixels::kRGB, {}, ok).message(),
              "png: 10x2147483648 is beyond PNG's limit of 2147483647 pixels a side");
  }
  {
    PNGEncoder enc;
    std::vector<uint8_t> row(6, 1);
    ASSERT_FALSE(enc.Begin(2, 2, PNGPixels::kRGB, {}, ok));
    ASSERT_FALSE(enc.PushRows(row.data(), 1, 6));
    EXPECT_EQ(enc.Finish().message(), "png: 1 rows missing at the end");
  }
  {
    PNGEncoder enc;
    // The buffer really holds two 6-byte rows, so the refusal rests on the declared height of 1
    // alone.
    std::vector<uint8_t> rows(12, 1);
    ASSERT_FALSE(enc.Begin(2, 1, PNGPixels::kRGB, {}, ok));
    EXPECT_EQ(enc.PushRows(rows.data(), 2, 6).message(), "png: more rows than the image's height");
  }
  {
    PNGEncoder enc;
    int calls = 0;
    // Begin takes seven writes: signature, then three per chunk
    auto full = [&](std::string_view) { return ++calls > 7 ? base::Error::New("disk full") : base::Error(); };
    // 16384 bytes of samples against 1024-byte slices give the encoder plenty to write after
    // Begin.
    std::vector<uint8_t> rows(size_t(64) * 64 * 4, 9);
    PNGEncoder::Options opt;
    opt.slice_bytes = 1024;
    ASSERT_FALSE(enc.Begin(64, 64, PNGPixels::kRGBA, opt, full));
    // The sink's error may surface during the push or only in Finish; either way its own message
    // must come through.
    base::Error err = enc.PushRows(rows.data(), 64, 256);
    if (!err) err = enc.Finish();
    EXPECT_EQ(err.message(), "disk full");
  }
}

// The whole-picture entry point: opaque pictures as RGB, others as RGBA,
// both decoding to the same RGBA pixels.
TEST(EncodePNG, OpaqueAndTransparentPicturesDecodeToTheirPixels) {
  for (bool opaque : {true, false}) {
    image::Image img(301, 203);
    auto s = Samples(301, 203, 4, 5);
    // The samples have exactly 301 x 203 x 4 bytes, so the picture's size still matches. Their
    // varied alpha makes the second round transparent.
    img.pix = s;
    if (opaque)
      for (size_t i = 3; i < img.pix.size(); i += 4) img.pix[i] = 255;
    std::string png;
    ASSERT_FALSE(image::EncodePNG(img, image::kPNGBestCompression, &png));
    // Offset 25 is 8 signature bytes, 8 of chunk length and type, 8 of width and height, and 1 of
    // bit depth. Type 2 is RGB, 6 is RGBA.
    EXPECT_EQ(uint8_t(png[25]), opaque ? 2 : 6);  // colour type in the header
    image::Image back;
    auto derr = image::DecodePNG(png, &back);
    ASSERT_FALSE(derr) << derr.message();
    EXPECT_EQ(back.width, 301);
    EXPECT_EQ(back.height, 203);
    // For the RGB file this also requires the decoder to fill in alpha 255.
    EXPECT_TRUE(back.pix == img.pix);
  }
}

}  // namespace
