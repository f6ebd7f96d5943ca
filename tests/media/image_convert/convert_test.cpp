#include "media/image/convert.h"

#include <gtest/gtest.h>

#include "media/image/codecs.h"

namespace {

// A picture with a gradient and a transparent corner, so codecs have work.
image::Image Sample(int w = 64, int h = 48, bool alpha = false) {
  image::Image im(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = im.Row(y) + x * 4;
      p[0] = static_cast<uint8_t>(x * 4);
      p[1] = static_cast<uint8_t>(y * 5);
      p[2] = 128;
      p[3] = alpha && x < 8 && y < 8 ? 0 : 255;
    }
  return im;
}

// 1x1 GIF89a, one red pixel.
const std::string kRedGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00"
                          "!\xf9\x04\x00\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                          43);

std::string Encoded(const char* fmt) {
  std::string out;
  image::Image im = Sample();
  if (std::string(fmt) == "png") EXPECT_FALSE(image::EncodePNG(im, image::kPNGDefaultCompression, &out));
  if (std::string(fmt) == "jpeg") EXPECT_FALSE(image::EncodeJPEG(im, 90, &out));
  if (std::string(fmt) == "webp") EXPECT_FALSE(image::EncodeWebP(im, 90, &out));
  return out;
}

// FLEVEL of the zlib header in the first IDAT chunk: 3 marks the best levels.
int ZlibLevel(const std::string& png) {
  size_t at = png.find("IDAT");
  return at == std::string::npos ? -1 : static_cast<uint8_t>(png[at + 5]) >> 6;
}

TEST(ConvertImage, EncodesEachFormat) {
  std::string out, fmt;
  image::Image src, back;

  // JPEG to PNG keeps the decoded pixels exactly, at the best zlib level.
  std::string jpeg = Encoded("jpeg");
  ASSERT_FALSE(image::ConvertImage("png", jpeg, 90, &out, &fmt));
  EXPECT_EQ(fmt, "png");
  EXPECT_EQ(ZlibLevel(out), 3);
  ASSERT_FALSE(image::DecodeJPEG(jpeg, &src));
  ASSERT_FALSE(image::DecodePNG(out, &back));
  EXPECT_EQ(back.pix, src.pix);

  // PNG to WebP at 85 is lossy (a "VP8 " chunk, not "VP8L").
  ASSERT_FALSE(image::ConvertImage("webp", Encoded("png"), 85, &out, &fmt));
  ASSERT_GE(out.size(), 16u);
  EXPECT_EQ(out.substr(0, 4), "RIFF");
  EXPECT_EQ(out.substr(8, 8), "WEBPVP8 ");
  ASSERT_FALSE(image::DecodeWebP(out, &back));
  EXPECT_EQ(back.width, 64);

  // WebP to JPEG: baseline (SOF0 present, no progressive SOF2).
  ASSERT_FALSE(image::ConvertImage("jpeg", Encoded("webp"), 70, &out, &fmt));
  EXPECT_EQ(out.substr(0, 2), "\xff\xd8");
  EXPECT_NE(out.find("\xff\xc0"), std::string::npos);
  EXPECT_EQ(out.find("\xff\xc2"), std::string::npos);

  // GIF decodes by its signature.
  ASSERT_FALSE(image::ConvertImage("png", kRedGif, 90, &out, &fmt));
  ASSERT_FALSE(image::DecodePNG(out, &back));
  ASSERT_EQ(back.width, 1);
  EXPECT_EQ(back.pix, (std::vector<uint8_t>{255, 0, 0, 255}));
}

TEST(ConvertImage, TransparencySurvivesPngAndWebp) {
  std::string png, out, fmt;
  ASSERT_FALSE(image::EncodePNG(Sample(64, 48, true), image::kPNGDefaultCompression, &png));
  for (const char* f : {"png", "webp"}) {
    ASSERT_FALSE(image::ConvertImage(f, png, 90, &out, &fmt)) << f;
    image::Image back;
    ASSERT_FALSE(image::decodeImage(out, &back)) << f;
    EXPECT_EQ(back.Row(0)[3], 0) << f;
    EXPECT_EQ(back.Row(20)[20 * 4 + 3], 255) << f;
  }
}

TEST(ConvertImage, Failures) {
  std::string out, fmt;
  struct Case {
    std::string format, data, want;
  } cases[] = {
      {"bmp", Encoded("png"), "wrong format"},
      {"jpg", Encoded("png"), "wrong format"},
      {"PNG", Encoded("png"), "wrong format"},
      {"png", "plain text, not a picture", "image.Decode failde: failed to decode image: webp: bitstream error"},
      {"png", "", "image.Decode failde: failed to decode image: webp: not enough data"},
  };
  for (const auto& c : cases) {
    out = "untouched";
    EXPECT_EQ(image::ConvertImage(c.format, c.data, 90, &out, &fmt).message(), c.want) << c.format;
    EXPECT_EQ(out, "untouched");
  }
  // A truncated PNG fails its own decoder and then the WebP retry.
  std::string cut = Encoded("png").substr(0, 40);
  auto err = image::ConvertImage("png", cut, 90, &out, &fmt);
  EXPECT_EQ(err.message().rfind("image.Decode failde: failed to decode image: webp: ", 0), 0u) << err.message();
}

TEST(ConvertImage, CorruptOrTruncatedJpegIsAnError) {
  // libjpeg would fill what is missing with grey and only warn.
  const std::string jpeg = Encoded("jpeg");
  std::string corrupt = jpeg;
  size_t scan = corrupt.find("\xFF\xDA");
  ASSERT_NE(scan, std::string::npos);
  for (size_t i = scan + 20; i < scan + 60 && i < corrupt.size() - 2; ++i) corrupt[i] = '\xFF';
  struct Case {
    const char* what;
    std::string data;
  } cases[] = {{"cut in the middle", jpeg.substr(0, jpeg.size() / 2)},
               {"end marker missing", jpeg.substr(0, jpeg.size() - 2)},
               {"markers inside the scan", corrupt}};
  for (const auto& c : cases) {
    image::Image out;
    base::Error err = image::DecodeJPEG(c.data, &out);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.message().rfind("jpeg: ", 0), 0u) << c.what << ": " << err.message();
    std::string converted, fmt;
    EXPECT_TRUE(image::ConvertImage("png", c.data, 90, &converted, &fmt)) << c.what;
  }
  image::Image whole;
  EXPECT_FALSE(image::DecodeJPEG(jpeg, &whole));
}

}  // namespace

