/*
 * Exercises the image side of the pickers: shrinking, decoding, PNG data URLs and thumbnails.
 * Solid builds flat-colour images in memory, EncodePNG turns them into data URLs, and FromDataURL
 * gives back the bytes that are written to a temporary folder for the decoders to read. Because
 * the colour and size of every source are known, the checks compare single pixels and exact
 * dimensions. The other formats are made by external command-line programs, so those must be
 * installed.
 */
#include "desktop/pickers/image.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "desktop/pickers/picker.h"
#include "desktop/pickers/thumbnail.h"
#include "testkit/testkit.h"

namespace {

// Four bytes per pixel in r, g, b, a order with no row padding, so pixel (x, y) starts at (y * w +
// x) * 4. The other tests index by that rule.
pickers::Image Solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  pickers::Image im;
  im.w = w;
  im.h = h;
  for (int i = 0; i < w * h; ++i) im.rgba.insert(im.rgba.end(), {r, g, b, a});
  return im;
}

// The prefix is checked with EXPECT, since ASSERT cannot be used in a function returning a value;
// decoding goes on even after a mismatch. The string is built with the decoded length because PNG
// data contains zero bytes.
std::string FromDataURL(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(url.rfind(prefix, 0), 0u);
  gsize n = 0;
  guchar* raw = g_base64_decode(url.c_str() + prefix.size(), &n);
  std::string out(reinterpret_cast<char*>(raw), n);
  g_free(raw);
  return out;
}

// The shorter side is scaled by 1024 / longer and rounded down: 1000 * 1024 / 3000 = 341, and 1024
// * 1024 / 1025 = 1023. For 5000x3 the division gives 0, and the expected height is 1, so a side
// never vanishes. Images already within 1024 keep their size.
TEST(ResizeIfNeeded, LongerSideBecomes1024WithIntegerDivision) {
  struct Case {
    int w, h, want_w, want_h;
  } cases[] = {
      {3000, 1000, 1024, 341}, {1025, 1024, 1024, 1023}, {1024, 1024, 1024, 1024},
      {1000, 3000, 341, 1024}, {2048, 2048, 1024, 1024}, {300, 200, 300, 200}, {5000, 3, 1024, 1},
  };
  for (const auto& c : cases) {
    auto out = pickers::ResizeIfNeeded(Solid(c.w, c.h, 1, 2, 3, 255));
    EXPECT_EQ(out.w, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(out.h, c.want_h) << c.w << "x" << c.h;
    EXPECT_EQ(out.rgba.size(), static_cast<size_t>(out.w) * out.h * 4);
  }
}

TEST(ResizeIfNeeded, KeepsColourOfFlatAndTranslucentImages) {
  // At alpha 128 the colour must still read 10, 200, 30. Output left multiplied by alpha would
  // give about 5, 100, 15 and fail.
  for (uint8_t alpha : {uint8_t(255), uint8_t(128)}) {
    auto out = pickers::ResizeIfNeeded(Solid(2000, 1500, 10, 200, 30, alpha));
    ASSERT_EQ(out.w, 1024);
    // First, middle and last pixel. Dividing by 4 and multiplying again rounds the middle offset
    // down to a pixel boundary, so i is always a red byte.
    for (size_t i : {size_t(0), out.rgba.size() / 2 / 4 * 4, out.rgba.size() - 4}) {
      EXPECT_NEAR(out.rgba[i], 10, 1);
      EXPECT_NEAR(out.rgba[i + 1], 200, 1);
      EXPECT_NEAR(out.rgba[i + 2], 30, 1);
      EXPECT_NEAR(out.rgba[i + 3], alpha, 1);
    }
  }
}

TEST(Decode, EveryFormatTheFallbackPromises) {
  testkit::TempDir dir;
  auto [png_url, err] = pickers::EncodePNG(Solid(40, 30, 250, 0, 0, 255));
  ASSERT_FALSE(err);
  testkit::WriteFile(dir / "red.png", FromDataURL(png_url));
  // Other formats made from the PNG by ImageMagick and cwebp.
  for (const char* ext : {"jpg", "gif"}) {
    auto r = testkit::RunProgram({"/usr/bin/convert", (dir / "red.png").string(), (dir / (std::string("red.") + ext)).string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  auto r = testkit::RunProgram({"/usr/bin/cwebp", "-quiet", (dir / "red.png").string(), "-o", (dir / "red.webp").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"red.png", "red.jpg", "red.gif", "red.webp"}) {
    auto [img, derr] = pickers::Decode((dir / name).string());
    ASSERT_FALSE(derr) << name << ": " << derr.message();
    EXPECT_EQ(img.w, 40) << name;
    EXPECT_EQ(img.h, 30) << name;
    // Row 15, column 20 of the 40x30 image, byte offset 2480. The tolerance of 8 allows for the
    // lossy formats; alpha must be exactly 255.
    size_t mid = (15 * 40 + 20) * 4;
    EXPECT_NEAR(img.rgba[mid], 250, 8) << name;
    EXPECT_NEAR(img.rgba[mid + 1], 0, 8) << name;
    EXPECT_EQ(img.rgba[mid + 3], 255) << name;
  }
  // The extension says PNG but the content does not, so an error here shows that the name alone is
  // not enough.
  testkit::WriteFile(dir / "notes.png", "just text");
  EXPECT_TRUE(pickers::Decode((dir / "notes.png").string()).second);
  EXPECT_TRUE(pickers::Decode((dir / "missing.png").string()).second);
}

TEST(Thumbnails, SmallFromPixbufLargeFallbackAndFailureText) {
  testkit::TempDir dir;
  auto [url, err] = pickers::EncodePNG(Solid(600, 300, 0, 0, 255, 255));
  ASSERT_FALSE(err);
  testkit::WriteFile(dir / "wide.png", FromDataURL(url));
  testkit::WriteFile(dir / "bad.jpg", "not an image at all");

  auto [thumb, terr] = pickers::GenerateThumbnail((dir / "wide.png").string(), 128);
  ASSERT_FALSE(terr) << terr.message();
  auto [timg, derr] = pickers::DecodeBytes(FromDataURL(thumb));
  ASSERT_FALSE(derr);
  // 600x300 fitted to 128 keeps its 2:1 shape, hence 64.
  EXPECT_EQ(timg.w, 128);
  EXPECT_EQ(timg.h, 64);

  // The fallback alone: big images come back at most 1024 wide.
  testkit::WriteFile(dir / "big.png", FromDataURL(pickers::EncodePNG(Solid(2000, 500, 9, 9, 9, 255)).first));
  auto [fb, ferr] = pickers::FallbackImageDataURLFromPath((dir / "big.png").string());
  ASSERT_FALSE(ferr);
  auto fimg = pickers::DecodeBytes(FromDataURL(fb)).first;
  EXPECT_EQ(fimg.w, 1024);
  EXPECT_EQ(fimg.h, 256);

  std::string bad = (dir / "bad.jpg").string();
  auto [none, berr] = pickers::GenerateThumbnail(bad, 128);
  EXPECT_EQ(berr.message(), "failed to generate thumbnail for " + bad);

  // One bad file fails the whole pick and drops the lists.
  auto failed = pickers::ToJson(pickers::ThumbnailsFor({(dir / "wide.png").string(), bad}));
  // Comparing the dumped text of an ordered_json also fixes the key order, which a plain value
  // comparison of unordered objects would miss.
  EXPECT_EQ(failed.dump(), nlohmann::ordered_json({{"paths", nullptr}, {"thumbs", nullptr},
                                                   {"err", "获取缩略图异常：failed to generate thumbnail for " + bad}})
                               .dump());
  // No input is not a failure: the lists are empty arrays, while a failed pick gives null.
  EXPECT_EQ(pickers::ToJson(pickers::ThumbnailsFor({})).dump(), R"({"paths":[],"thumbs":[],"err":""})");
}

// A HEIC photo as heif-enc writes it, also under a misleading name: the
// picker's thumbnail comes from libheif whatever loaders gdk-pixbuf has.
TEST(Thumbnails, HeicPhotosThroughLibheif) {
  testkit::UseStagedHeicDecoder();
  testkit::TempDir dir;
  std::string jpg = (dir / "src.jpg").string();
  ASSERT_EQ(testkit::RunProgram({"/usr/bin/convert", "-size", "1600x1200", "xc:#ff8000", jpg}).status, 0);
  for (const char* name : {"IMG_0001.HEIC", "looks_like.jpg"}) {
    std::string heic = (dir / name).string();
    auto enc = testkit::RunProgram({"/usr/bin/heif-enc", "-q", "60", jpg, "-o", heic});
    ASSERT_EQ(enc.status, 0) << enc.err;
    auto r = pickers::ThumbnailsFor({heic});
    ASSERT_EQ(r.err, "") << name;
    ASSERT_TRUE(r.thumbs && r.thumbs->size() == 1);
    auto [img, err] = pickers::DecodeBytes(FromDataURL(r.thumbs->front()));
    ASSERT_FALSE(err) << name;
    EXPECT_LE(std::max(img.w, img.h), 1024) << name;
    // The 1600x1200 source is 4:3. Cross-multiplying checks the ratio exactly in integers, e.g.
    // 1024x768 gives 3072 on both sides.
    EXPECT_EQ(img.w * 3, img.h * 4) << name;
    // The centre pixel should be #ff8000, that is 255, 128, 0. The tolerance is wider here because
    // the colour went through both JPEG and HEIC compression.
    const uint8_t* mid = &img.rgba[(size_t(img.h / 2) * img.w + img.w / 2) * 4];
    EXPECT_NEAR(mid[0], 255, 12) << name;
    EXPECT_NEAR(mid[1], 128, 12) << name;
    EXPECT_NEAR(mid[2], 0, 12) << name;
  }
  // A truncated photo is a plain failure, naming no other system's tool.
  std::string cut = (dir / "cut.heic").string();
  // Reads the photo the loop above wrote, so this step must come after it and the name must match.
  testkit::WriteFile(cut, testkit::ReadFile(dir / "IMG_0001.HEIC").substr(0, 300));
  auto [none, err] = pickers::GenerateThumbnail(cut, 128);
  EXPECT_EQ(err.message(), "failed to generate thumbnail for " + cut);
}

}  // namespace
