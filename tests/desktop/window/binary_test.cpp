// The real program under Xvfb: it opens its window (with an icon), logs its
// start with the address it serves on, opens that address on Ctrl+O, brings
// its window forward for a second launch, and ends with status 0 when the
// window is closed.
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

// Starts the program with `home` as HOME, its output into home/<out>.
pid_t Launch(const testkit::TempDir& home, const std::string& port, const std::string& out_name) {
  return testkit::StartInBackground({testkit::ZaruBinary()},
                                    {"HOME=" + home.str(), "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "ZARU_HEADLESS",
                                     "APP_WEB_API_HOST=127.0.0.1:" + port, "MESA_SHADER_CACHE_DISABLE=true",
                                     "NO_AT_BRIDGE=1"},  // no accessibility bus launched on the test's bus
                                    (home / out_name).string(), home.str());
}

// Waits for `pid` to end (killing it after `seconds`); its wait status.
int Reap(pid_t pid, int seconds, bool* ended) {
  int status = -1;
  *ended = testkit::Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds);
  if (!*ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return status;
}

// A session bus of the test's own, for the single-instance check.
class SessionBus {
 public:
  SessionBus() {
    auto socket = dir_ / "bus";
    std::string address = "unix:path=" + socket.string();
    pid_ = fork();
    if (pid_ == 0) {
      freopen("/dev/null", "w", stdout);
      execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", ("--address=" + address).c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ > 0 && testkit::Eventually([&] { return std::filesystem::exists(socket); }, 20))
      setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SessionBus() {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

 private:
  testkit::TempDir dir_;
  pid_t pid_ = -1;
};

TEST(DesktopProgram, OpensTheWindowAndExitsCleanlyWhenClosed) {
  ASSERT_FALSE(xvfb::Display().empty());
  SessionBus bus;
  ASSERT_TRUE(bus.ok());
  StubOpener opener;
  testkit::TempDir home;
  std::string port = std::to_string(FreePort());
  pid_t pid = Launch(home, port, "out.txt");
  ASSERT_GT(pid, 0);
  auto log = home / ".cache" / "com.tessin.zaru" / "zaru.log.log";
  bool started = testkit::Eventually([&] { return testkit::ReadFile(log).find("🚀 服务即将启动！") != std::string::npos; }, 90);
  std::string xid;
  bool window = testkit::Eventually([&] {
    auto r = testkit::RunProgram({"/usr/bin/xdotool", "search", "--name", "ZaruAI · TESSIN"}, {}, 10);
    xid = r.out.substr(0, r.out.find('\n'));
    return r.status == 0 && !xid.empty();
  }, 60);
  if (started && window) {
    std::string record = testkit::ReadFile(log);
    record = record.substr(record.find("🚀"));
    record = record.substr(0, record.find('\n'));
    EXPECT_NE(record.find("\"start_time\""), std::string::npos) << record;
    // The address the server was told to use, not the default one.
    EXPECT_NE(record.find("\"本地访问\":\"http://127.0.0.1:" + port + "\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"内网访问\":\"http://127.0.0.1:" + port + "\""), std::string::npos) << record;
    // The page gets drawn (a blank window has a single colour); the picture
    // stays in the build folder for a human to look at.
    std::string shot = std::string(ZARU_BINARY_DIR) + "/desktop-first-page.png";
    bool drawn = testkit::Eventually([&] {
      testkit::RunProgram({"/usr/bin/import", "-window", "root", shot}, {}, 30);
      auto r = testkit::RunProgram({"/usr/bin/convert", shot, "-crop", "1024x768+0+0", "-format", "%k", "info:"}, {}, 30);
      return r.status == 0 && std::atoi(r.out.c_str()) > 50;
    }, 60);
    EXPECT_TRUE(drawn);
    auto icon = testkit::RunProgram({"/usr/bin/xprop", "-id", xid, "_NET_WM_ICON"}, {}, 10);
    EXPECT_NE(icon.out.find("Icon (64 x 64)"), std::string::npos) << icon.status << icon.out.substr(0, 200) << icon.err;

    // Ctrl+O opens the web interface where it really listens.
    // Keys through the X server's test extension to the focused window.
    bool opened = false;
    for (int i = 0; i < 10 && !opened; ++i) {
      testkit::RunProgram({"/usr/bin/xdotool", "windowfocus", xid, "key", "ctrl+o"}, {}, 10);
      opened = testkit::Eventually([&] { return !opener.Record().empty(); }, 3);
    }
    EXPECT_TRUE(opened);
    EXPECT_EQ(opener.Record().substr(0, opener.Record().find('|') + 1), "http://127.0.0.1:" + port + "|");

    // A second launch hands over to this one and ends at once.
    pid_t second = Launch(home, port, "second.txt");
    bool second_ended = false;
    int second_status = Reap(second, 30, &second_ended);
    EXPECT_TRUE(second_ended);
    EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0) << testkit::ReadFile(home / "second.txt");
    EXPECT_TRUE(testkit::Eventually([&] { return (testkit::ReadFile(log) + testkit::ReadFile(home / "out.txt")).find("another launch: bringing the window to the front") !=
                                     std::string::npos; }, 30))
        << testkit::ReadFile(home / "second.txt");
    EXPECT_TRUE(xvfb::SendWmDelete(std::stoul(xid)));
  }
  bool ended = false;
  int status = Reap(pid, 60, &ended);
  EXPECT_TRUE(started) << testkit::ReadFile(home / "out.txt");
  EXPECT_TRUE(window);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << testkit::ReadFile(home / "out.txt");
}

}  // namespace
}  // namespace duitest
