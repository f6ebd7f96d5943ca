// Images through the real mtmd path with the tiny projector.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include "engine/model/engine.h"
#include "engine/model/media.h"
#include "models/test_models.h"
#include "testkit/testkit.h"

namespace engine {
namespace {

// Opens a single worker. An empty path means no projector, and a failed open may return null, so
// callers check the pointer.
std::unique_ptr<Engine> OpenWith(const std::string& mmproj) {
  std::unique_ptr<Engine> e;
  auto err = Engine::Open(testmodels::Never(), std::string(ZARU_STAGE_DIR) + "/lib/zaru/llamacpp", mmproj,
                          Options{1, 2}, &e);
  EXPECT_FALSE(err) << err.message();
  return e;
}

// Returns the error without checking it, since some tests expect a refusal. The budget of 3 is
// below 5000, so an answer that spends it ends with the limit notice.
base::Error Ask(Engine& e, const std::vector<std::string>& images, testkit::RecordingSink* sink,
                const std::vector<core::ChatMessage>& msgs = {{"system", "S"}, {"user", "What is this?"}}) {
  llama_sampler* s = llama_sampler_init_greedy();
  auto err = e.GenerateX(base::Context::Background(), "default", images, msgs, sink, 3, s);
  llama_sampler_free(s);
  return err;
}

class MediaInput : public testing::Test {
 protected:
  // The model and projector are loaded once for the whole suite. The raw pointer owns the engine
  // until the teardown deletes it, while each test gets its own directory.
  static void SetUpTestSuite() { engine_ = OpenWith(testmodels::Projector()).release(); }
  static void TearDownTestSuite() { delete engine_; }
  static Engine* engine_;
  testkit::TempDir dir_;
};
Engine* MediaInput::engine_ = nullptr;

TEST_F(MediaInput, OneAndThreeImages) {
  ASSERT_TRUE(engine_);
  std::vector<std::string> paths;
  for (int i = 0; i < 3; i++) {
    paths.push_back((dir_ / ("p" + std::to_string(i) + ".png")).string());
    // The widths are 20, 28 and 36 pixels, so the three images differ in shape.
    testmodels::WriteTinyPNG(paths.back(), 20 + 8 * i, 24);
  }
  const std::vector<core::ChatMessage> msgs = {{"system", "S"}, {"user", "What is this?"}};
  testkit::RecordingSink one;
  ASSERT_FALSE(Ask(*engine_, {paths[0]}, &one, msgs));
  EXPECT_TRUE(one.Text().ends_with("[LIMIT_REACHED]"));
  // The doubled backslash stands for a backslash followed by an n, so the stored prompt is
  // expected with its line breaks written out as two characters.
  EXPECT_NE(engine_->LastPrompt().find("What is this?\\n<__media__>\\n<|im_end|>"), std::string::npos)
      << engine_->LastPrompt();
  EXPECT_EQ(engine_->LastPrompt().find("【Image"), std::string::npos);
  // The media marker goes into the prompt and not into the message of the caller, which can
  // therefore be used again for the next request.
  EXPECT_EQ(msgs[1].Content, "What is this?");

  testkit::RecordingSink three;
  ASSERT_FALSE(Ask(*engine_, paths, &three, msgs));
  // With more than one image, each marker gets a numbered label, counted from 1 and in the order
  // of the paths.
  EXPECT_NE(engine_->LastPrompt().find("What is this?"
                                       "\\n【Image 1】\\n<__media__>\\n"
                                       "\\n【Image 2】\\n<__media__>\\n"
                                       "\\n【Image 3】\\n<__media__>\\n<|im_end|>"),
            std::string::npos)
      << engine_->LastPrompt();
}

TEST_F(MediaInput, FailuresEndTheGeneration) {
  ASSERT_TRUE(engine_);
  auto good = (dir_ / "good.png").string();
  testmodels::WriteTinyPNG(good);
  auto text = (dir_ / "note.png").string();
  testkit::WriteFile(text, "just some text, not an image");
  struct {
    std::vector<std::string> images;
    std::string error;
  } cases[] = {
      {{good, text}, "media bitmap init failed: note.png"},
      {{(dir_ / "missing.jpg").string()}, "media 无法获取文件信息: stat " + (dir_ / "missing.jpg").string() +
                                               ": no such file or directory"},
  };
  for (auto& c : cases) {
    testkit::RecordingSink sink;
    // One bad image fails the whole request, even after a good one, and no token reaches the sink.
    EXPECT_EQ(Ask(*engine_, c.images, &sink).message(), c.error);
    EXPECT_TRUE(sink.Events().empty());
  }
}

TEST(MediaNoProjector, RefusedBeforeAnyFileIsRead) {
  auto e = OpenWith("");
  ASSERT_TRUE(e);
  testkit::RecordingSink sink;
  // a missing file would fail on reading; the projector check comes first
  EXPECT_EQ(Ask(*e, {"/nonexistent/photo.png"}, &sink).message(),
            "media mmproj未加载，无法处理图片，请确认mmproj文件路径。");
}

TEST(ReadImageSafely, SizeLimitAndHeic) {
  testkit::UseStagedHeicDecoder();
  testkit::TempDir dir;
  auto sized = [&](const std::string& name, off_t size) {
    auto p = (dir / name).string();
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    // ftruncate sets the length without writing data, so even a file of 50 MB is made at once. It
    // reads as zeros, which is enough because a .jpg is not decoded here.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p;
  };
  std::string bytes;
  // The limit itself is still allowed: 50 * 1024 * 1024 = 52428800 bytes pass, and one byte more
  // is refused.
  EXPECT_FALSE(readImageSafely(base::Context::Background(), sized("exact.jpg", 52428800), kImageLimit, &bytes));
  EXPECT_EQ(bytes.size(), 52428800u);
  // Emptied first, so the check after the refused file shows that the failed call stored nothing.
  bytes.clear();
  EXPECT_EQ(readImageSafely(base::Context::Background(), sized("over.jpg", 52428801), kImageLimit, &bytes).message(),
            "图片太大（52428801 bytes），请上传小于 50 MB 的图片");
  EXPECT_TRUE(bytes.empty());

  auto bad = (dir / "broken.HEIC").string();
  testkit::WriteFile(bad, "not a heic photo");
  // The extension is recognised in capitals too: the message comes from the conversion, which a
  // file taken as it is would not go through.
  EXPECT_TRUE(readImageSafely(base::Context::Background(), bad, kImageLimit, &bytes).message().starts_with("sips 执行失败: "));

  auto png = (dir / "src.png").string();
  testmodels::WriteTinyPNG(png, 16, 12);
  auto heic = (dir / "photo.HEIC").string();
  // The "heic:" prefix tells convert which format to write. If it cannot, the rest is skipped, but
  // the checks above have already run.
  auto conv = testkit::RunProgram({"/usr/bin/convert", png, "heic:" + heic});
  if (conv.status != 0) GTEST_SKIP() << "no HEIC encoder here: " << conv.err;
  // the size limit does not apply to HEIC photos
  ASSERT_FALSE(readImageSafely(base::Context::Background(), heic, 10, &bytes));
  // These eight bytes are the PNG signature, so the photo is handed on converted and not as HEIC
  // data.
  EXPECT_TRUE(bytes.starts_with("\x89PNG\r\n\x1a\n"));
}

}  // namespace
}  // namespace engine
