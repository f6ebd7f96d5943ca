/*
 * Tests the Inkscape wrapper at two levels. Fake shell scripts named by path record their
 * arguments and environment, which checks how the tool is found, what command line is built and
 * what a failure says. The fixture then runs the installed Inkscape on a small PNG made by ffmpeg,
 * once with no display and once against a private Xvfb server. The real runs are bounded by a
 * context that a second thread cancels, and threads are joined before a check can leave the
 * function.
 */
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "media/programs/fake_tool.h"
#include "media/programs/resolve.h"
#include "media/programs/run.h"
#include "media/inkscape/inkscape.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using faketool::ScopedEnv;

TEST(New, SearchPathThenFallbacks) {
  testkit::TempDir dir;
  // Nothing exists at the first path, so the answer can only come from the fallback list.
  auto [want, werr] = programs::ResolveBinary("/nonexistent/inkscape", inkscape::InkscapeFallbacks());
  ASSERT_FALSE(werr) << "inkscape is installed at one of the fallbacks here";
  // PATH now holds just the empty temporary directory, which forces New() onto the fallbacks. The
  // fake written there later must win over them.
  ScopedEnv path("PATH", dir.str().c_str());
  auto [ink, err] = inkscape::New();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ink.Binary(), want);
  std::string fake = faketool::Write((dir / "inkscape").string());
  EXPECT_EQ(inkscape::New().first.Binary(), fake);
}

TEST(ConvertToSVG, ArgumentsAndFailureText) {
  testkit::TempDir dir;
  // The body saves the profile directory seen by the child, since the argument log does not show
  // the environment.
  std::string fake = faketool::Write((dir / "inkscape").string(), "printf %s \"$INKSCAPE_PROFILE_DIR\" > \"$0.env\"");
  auto [ink, err] = inkscape::New(fake);
  ASSERT_FALSE(err);
  auto ctx = base::Context::Background();
  EXPECT_FALSE(ink.ConvertToSVG(ctx, "/in/pic.png", "/out/pic_1.svg"));
  using V = std::vector<std::string>;
  EXPECT_EQ(faketool::Args(fake), (V{"/in/pic.png", "--export-type=svg", "--export-filename=/out/pic_1.svg"}));
  std::string profile = testkit::ReadFile(fake + ".env");
  // The profile directory must still be there after the conversion has returned.
  EXPECT_TRUE(fs::exists(fs::path(profile) / "preferences.xml")) << profile;
  // A relative input that looks like an option stays an input.
  EXPECT_FALSE(ink.ConvertToSVG(ctx, "-pic.png", "out.svg"));
  EXPECT_EQ(faketool::Args(fake)[0], "./-pic.png");

  // Inkscape's own words name paths: they stay in the log.
  std::string failing = faketool::Write((dir / "failing").string(), "echo '/srv/x.png: no such file' >&2; exit 1");
  // The message carries the exit status alone, without the path printed on stderr.
  EXPECT_EQ(inkscape::New(failing).first.ConvertToSVG(ctx, "a.png", "b.svg").message(), "convert to svg: exit status 1");
}

class RealInkscape : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so tests can rely on ink_ and png_ being
  // ready.
  void SetUp() override {
    auto [ink, err] = inkscape::New();
    ASSERT_FALSE(err) << err.message();
    ink_ = ink;
    png_ = (dir_ / "dot.png").string();
    auto [ffmpeg, ferr] = programs::ResolveBinary("ffmpeg", {"/usr/bin/ffmpeg"});
    ASSERT_FALSE(ferr);
    auto r = programs::Run(base::Context::Background(),
                       {.path = ffmpeg,
                        .args = {"-loglevel", "error", "-f", "lavfi", "-i", "color=red:s=12x8", "-frames:v", "1", "-y", png_}});
    ASSERT_FALSE(r.err) << r.err.message();
  }
  // Converts the fixture and checks the SVG holds the bitmap.
  void ConvertAndCheck(const std::string& name) {
    std::string svg = (dir_ / name).string();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // A bound: a stuck Inkscape fails the test instead of hanging it.
    std::thread guard([ctx = ctx, cancel = cancel] {
      if (!ctx.WaitFor(120s)) cancel();
    });
    base::Error err = ink_.ConvertToSVG(ctx, png_, svg);
    // Wakes the guard early; without it the join would last the full 120 seconds. The join
    // precedes the ASSERT because returning with a joinable thread terminates the process.
    cancel();
    guard.join();
    ASSERT_FALSE(err) << err.message();
    std::string text = testkit::ReadFile(svg);
    EXPECT_NE(text.find("<svg"), std::string::npos);
    EXPECT_NE(text.find("data:image/png;base64,"), std::string::npos);  // embedded, not linked
  }
  inkscape::Inkscape ink_;
  testkit::TempDir dir_;
  std::string png_;
};

TEST_F(RealInkscape, BitmapToSvgWithoutDisplay) {
  ScopedEnv display("DISPLAY", nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ConvertAndCheck("headless.svg");
}

TEST_F(RealInkscape, BitmapToSvgWithDisplayDoesNotWaitForADialog) {
  auto [xvfb, err] = programs::ResolveBinary("Xvfb", {"/usr/bin/Xvfb"});
  if (err) GTEST_SKIP() << "no Xvfb";
  // Gives a display from 200 to 899 that varies with the process, e.g. pid 1500 gives 200 + 100 =
  // 300, so parallel runs rarely meet.
  std::string number = std::to_string(200 + getpid() % 700);
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  std::thread server([&, ctx = ctx] {
    programs::Run(ctx, {.path = xvfb, .args = {":" + number, "-screen", "0", "320x240x24", "-nolisten", "tcp"}});
  });
  bool up = false;
  // Polls for the server's socket for at most 200 x 50 ms = 10 s. The assignment inside the
  // condition leaves the last result in up.
  for (int i = 0; i < 200 && !(up = fs::exists("/tmp/.X11-unix/X" + number)); ++i) std::this_thread::sleep_for(50ms);
  if (up) {
    ScopedEnv display("DISPLAY", (":" + number).c_str());
    // A failed ASSERT in the helper returns only from the helper, so the server is still stopped
    // and joined below.
    ConvertAndCheck("with-display.svg");
  }
  stop();
  server.join();
  EXPECT_TRUE(up) << "Xvfb did not start";
}

}  // namespace
