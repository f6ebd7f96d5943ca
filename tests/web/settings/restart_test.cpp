// The restart button's endpoint on the real program, without a window and
// with one (under Xvfb): the same process comes back under its own name and
// arguments, binds the port again and loads the model stored just before.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "web/http/http.h"
#include "models/test_models.h"
#include "testkit/testkit.h"
#include "desktop/webview/xvfb.h"

namespace {

using nlohmann::json;

using testkit::FreePort;

// Starts `bin` with its home, caches and port under `home`; output to `out`.
pid_t Start(const testkit::TempDir& home, int port, const std::string& out, bool desktop, const std::string& bin) {
  return testkit::StartInBackground({bin},
                                    {"HOME=" + home.str(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                     "XDG_CACHE_HOME=" + (home / "cache").string(),
                                     "XDG_DATA_HOME=" + (home / "data").string(),
                                     "APP_WEB_API_HOST=127.0.0.1:" + std::to_string(port),
                                     "MESA_SHADER_CACHE_DISABLE=true", desktop ? "ZARU_HEADLESS" : "ZARU_HEADLESS=1"},
                                    out);
}

struct Reap {
  pid_t pid;
  ~Reap() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Waits until `back` holds; "" then, else why not: the program ended
  // (with its wait status) or the time ran out.
  std::string Until(const std::function<bool()>& back, int seconds) {
    int status = 0;
    bool ended = false;
    bool ok = testkit::Eventually([&] { return (ended = waitpid(pid, &status, WNOHANG) == pid) || back(); }, seconds);
    if (ended) {
      pid = -1;
      return "the program ended instead (wait status " + std::to_string(status) + ")";
    }
    return ok ? "" : "not back within " + std::to_string(seconds) + " s";
  }
};

class Restart : public ::testing::TestWithParam<bool> {};

TEST_P(Restart, ComesBackAsTheSameProcessWithTheStoredModel) {
  const bool desktop = GetParam();
  if (desktop) ASSERT_FALSE(xvfb::Display().empty());
  testkit::TempDir home;
  const int port = FreePort();
  const std::string out = (home / "out.txt").string();
  pid_t pid = Start(home, port, out, desktop, testkit::ZaruBinary());
  ASSERT_GT(pid, 0);
  Reap reap{pid};

  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2, 0);
  c.set_read_timeout(30, 0);
  json st;
  auto state = [&] {
    auto r = c.Get("/api/settings/state");
    if (!r || r->status != 200) return false;
    st = json::parse(r->body)["data"];
    return true;
  };
  ASSERT_TRUE(testkit::Eventually(state, 120)) << testkit::ReadFile(out);
  EXPECT_TRUE(st["GAP"].get<bool>());
  const std::string boot = st["BOOT"];
  const std::string cmdline = testkit::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");

  auto saved = c.Post("/api/settings/model", json{{"GGUF", testmodels::End()}}.dump(), "application/json");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  auto res = c.Post("/api/settings/restart", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  std::string why = reap.Until([&] { return state() && st["BOOT"] != boot; }, 180);
  ASSERT_EQ(why, "") << testkit::ReadFile(out);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the first process ended instead of replacing itself";
  EXPECT_FALSE(st["GAP"].get<bool>()) << st.dump();
  EXPECT_NE(st["MDESC"].get<std::string>(), "");
  EXPECT_EQ(testkit::ReadFile("/proc/" + std::to_string(pid) + "/cmdline"), cmdline);
  EXPECT_EQ(testkit::ReadFile("/proc/" + std::to_string(pid) + "/comm"), "zaru\n");
  EXPECT_NE(testkit::ReadFile(out).find("========CLOSE APP========="), std::string::npos);

  if (desktop) {
    // The window's start-up task logs this; the web-only interface does not.
    std::string log = testkit::ReadFile((home / "cache/com.tessin.zaru/zaru.log.log").string());
    EXPECT_NE(log.find("服务即将启动"), std::string::npos) << log;
  } else {
    kill(pid, SIGTERM);
    int status = -1;
    ASSERT_TRUE(testkit::Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60));
    reap.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << testkit::ReadFile(out);
  }
}

// An upgrade replaces the program file while it runs: the restart runs the
// new file at the path the program was started from.
TEST(RestartAfterUpgrade, RunsTheReplacedFile) {
  namespace fs = std::filesystem;
  testkit::TempDir home;
  const fs::path stage = fs::path(testkit::ZaruBinary()).parent_path().parent_path();
  fs::create_directories(home / "app/bin");
  fs::create_directory_symlink(stage / "lib", home / "app/lib");
  const std::string bin = (home / "app/bin/zaru").string();
  fs::copy_file(testkit::ZaruBinary(), bin);
  const int port = FreePort();
  const std::string out = (home / "out.txt").string();
  pid_t pid = Start(home, port, out, false, bin);
  ASSERT_GT(pid, 0);
  Reap reap{pid};

  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2, 0);
  c.set_read_timeout(30, 0);
  std::string boot;
  auto state = [&] {
    auto r = c.Get("/api/settings/state");
    if (!r || r->status != 200) return false;
    boot = json::parse(r->body)["data"]["BOOT"];
    return true;
  };
  ASSERT_TRUE(testkit::Eventually(state, 120)) << testkit::ReadFile(out);
  const std::string first = boot;
  // The way package managers replace a file: a new inode renamed over the old name.
  fs::copy_file(testkit::ZaruBinary(), bin + ".new");
  fs::rename(bin + ".new", bin);
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  EXPECT_NE(fs::read_symlink(exe).string().find("(deleted)"), std::string::npos);

  auto res = c.Post("/api/settings/restart", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::string why = reap.Until([&] { return state() && boot != first; }, 180);
  ASSERT_EQ(why, "") << testkit::ReadFile(out);
  EXPECT_EQ(fs::read_symlink(exe).string(), bin);
  kill(pid, SIGTERM);
  int status = -1;
  ASSERT_TRUE(testkit::Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60));
  reap.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << testkit::ReadFile(out);
}

INSTANTIATE_TEST_SUITE_P(WebOnlyAndWindow, Restart, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Window" : "WebOnly"; });

}  // namespace
