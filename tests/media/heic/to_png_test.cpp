// HEIC photos through the decoder process: real photos as heif-enc writes
// them, broken ones, and a few hundred bytes that claim a gigapixel canvas.
#include "media/heic/to_png.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

#include "testkit/testkit.h"

namespace heic {
namespace {

struct PNGSize {
  uint32_t w = 0, h = 0;
};
// A PNG opens with an 8-byte signature, then IHDR's 4-byte length and 4-byte type, so the width
// sits at offset 16 and the height at 20. Input of 24 bytes or fewer gives 0x0 instead of an
// out-of-range read.
PNGSize SizeOf(const std::string& png) {
  auto be = [&](size_t at) {
    // Where char is signed, 0x80 would widen to 0xFFFFFF80 and flood the higher bytes without the
    // uint8_t cast. Bytes 00 00 00 40 give 64.
    return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
           uint32_t(uint8_t(png[at + 2])) << 8 | uint8_t(png[at + 3]);
  };
  return png.size() > 24 ? PNGSize{be(16), be(20)} : PNGSize{};
}

class HeicToPNG : public testing::Test {
 protected:
  // After a fatal failure here gtest skips the test's body, so tests can count on photo_ existing.
  void SetUp() override {
    testkit::UseStagedHeicDecoder();
    src_ = (dir_ / "src.jpg").string();
    photo_ = (dir_ / "IMG_0001.HEIC").string();
    ASSERT_EQ(testkit::RunProgram({"/usr/bin/convert", "-size", "64x64", "gradient:red-blue", src_}).status, 0);
    auto enc = testkit::RunProgram({"/usr/bin/heif-enc", "-q", "60", src_, "-o", photo_});
    ASSERT_EQ(enc.status, 0) << enc.err;
  }
  // Needs photo_ from SetUp. ASSERT can't be used in a function that returns a value, so the path
  // is returned even if the script failed.
  std::string Overlay(int side) {
    std::string out = (dir_ / ("overlay-" + std::to_string(side) + ".heic")).string();
    auto r = testkit::RunProgram({"/usr/bin/python3", std::string(ZARU_SOURCE_DIR) + "/tests/media/heic/overlay_photo.py",
                                  photo_, out, std::to_string(side)});
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
  testkit::TempDir dir_;
  std::string src_, photo_;
};

TEST_F(HeicToPNG, PhotosAndOverlaysOfTheirDeclaredSize) {
  for (const std::string& path : {photo_, Overlay(64)}) {
    std::string png;
    auto err = ToPNG(base::Context::Background(), path, &png);
    ASSERT_FALSE(err) << path << ": " << err.message();
    EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
    EXPECT_EQ(SizeOf(png).w, 64u);
    EXPECT_EQ(SizeOf(png).h, 64u);
  }
}

// 520 bytes whose overlay canvas is 26000 x 26000: libheif alone fills
// 2 GB planes for it. The decoder refuses, and no process gets big.
TEST_F(HeicToPNG, CanvasLargerThanDeclaredIsRefusedWithoutTheMemory) {
  std::string hostile = Overlay(26000);
  std::string png;
  auto err = ToPNG(base::Context::Background(), hostile, &png);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("sips 执行失败: ")) << err.message();
  EXPECT_EQ(err.message().find(dir_.path().string()), std::string::npos) << err.message();
  EXPECT_TRUE(png.empty());
  // On Linux ru_maxrss is a lifetime peak in kB, so earlier tests count too. For children it is
  // the largest one waited for, not a sum.
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  EXPECT_LT(self.ru_maxrss, 512 * 1024) << "kB";
  EXPECT_LT(children.ru_maxrss, 512 * 1024) << "kB";
}

TEST_F(HeicToPNG, FailuresInTheDecodersWordsNeverAPath) {
  struct Case {
    std::string name, bytes, reason;
  } cases[] = {
      {"text.heic", "not a heic photo", "sips 执行失败: "},
      {"cut.heic", testkit::ReadFile(photo_).substr(0, 300), "sips 执行失败: "},
      {"empty.heic", "", "sips 执行失败: "},
  };
  for (const auto& c : cases) {
    std::string path = (dir_ / c.name).string();
    testkit::WriteFile(path, c.bytes);
    std::string png;
    auto err = ToPNG(base::Context::Background(), path, &png);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.message().starts_with(c.reason)) << err.message();
    // Nothing may follow the label, so no stderr text is passed on.
    EXPECT_TRUE(err.message().ends_with(", stderr: ")) << err.message();
    EXPECT_EQ(err.message().find(dir_.path().string()), std::string::npos) << err.message();
  }
  ::setenv("ZARU_HEIC_DECODER", "/nonexistent/heic-decode", 1);
  // This message would also satisfy the loop's prefix and suffix checks, so the missing decoder
  // comes after the loop. The variable stays set when the test ends.
  std::string png;
  EXPECT_EQ(ToPNG(base::Context::Background(), photo_, &png).message(),
            "sips 执行失败: heic-decode is missing, stderr: ");
}

TEST_F(HeicToPNG, CancelledBeforeItEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling before the call keeps the outcome independent of the decoder's speed.
  cancel();
  std::string png;
  EXPECT_TRUE(ToPNG(ctx, photo_, &png));
  EXPECT_TRUE(png.empty());
}

}  // namespace
}  // namespace heic
