// The real program under Xvfb: it opens its window, logs its start, shows
// the question page and ends with status 0 when the window is closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "testkit/testkit.h"
#include "harness.h"

namespace duitest {
namespace {

using testkit::FreePort;

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool WaitFor(const std::function<bool()>& ok, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(DesktopProgram, OpensTheWindowAndExitsCleanlyWhenClosed) {
  ASSERT_FALSE(xvfb::Display().empty());
  testkit::TempDir home;
  std::string port = std::to_string(FreePort());
  pid_t pid = fork();
  if (pid == 0) {
    chdir(home.str().c_str());
    setenv("HOME", home.str().c_str(), 1);
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("ZARU_HEADLESS");
    setenv("APP_WEB_API_HOST", ("127.0.0.1:" + port).c_str(), 1);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    std::string out = (home / "out.txt").string();
    freopen(out.c_str(), "w", stdout);
    freopen(out.c_str(), "a", stderr);
    std::string bin = testkit::ZaruBinary();
    execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  auto log = home / ".cache" / "com.tessin.zaru" / "zaru.log.log";
  bool started = WaitFor([&] { return Slurp(log).find("🚀 服务即将启动！") != std::string::npos; }, 90);
  std::string xid;
  bool window = WaitFor([&] {
    auto r = testkit::RunProgram({"/usr/bin/xdotool", "search", "--name", "ZaruAI · TESSIN"}, {}, 10);
    xid = r.out.substr(0, r.out.find('\n'));
    return r.status == 0 && !xid.empty();
  }, 60);
  if (started && window) {
    std::string record = Slurp(log);
    record = record.substr(record.find("🚀"));
    record = record.substr(0, record.find('\n'));
    EXPECT_NE(record.find("\"start_time\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"本地访问\":\"http://localhost:62026\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"内网访问\":\"http://"), std::string::npos) << record;
    // The page gets drawn (a blank window has a single colour); the picture
    // stays in the build folder for a human to look at.
    std::string shot = std::string(ZARU_BINARY_DIR) + "/desktop-first-page.png";
    bool drawn = WaitFor([&] {
      testkit::RunProgram({"/usr/bin/import", "-window", "root", shot}, {}, 30);
      auto r = testkit::RunProgram({"/usr/bin/convert", shot, "-crop", "1024x768+0+0", "-format", "%k", "info:"}, {}, 30);
      return r.status == 0 && std::atoi(r.out.c_str()) > 50;
    }, 60);
    EXPECT_TRUE(drawn);
    EXPECT_TRUE(xvfb::SendWmDelete(std::stoul(xid)));
  }
  int status = -1;
  bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(started) << Slurp(home / "out.txt");
  EXPECT_TRUE(window);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Slurp(home / "out.txt");
}

}  // namespace
}  // namespace duitest
