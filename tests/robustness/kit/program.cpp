/*
 * Runs the program under test as a child process and talks to it as a raw TCP client. The
 * constructor prepares private directories and settings, forks and execs, then returns without
 * waiting, so WaitReady has to succeed before requests can be relied on. Running is the one place
 * that reaps the child and records its status; Wait, WaitReady, Kill and the destructor all go
 * through it. The /proc readers take the same pid, and the socket helpers hold no state.
 */
#include "robustness/kit/program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/store/db.h"

namespace robustness {

Program::Program(const fs::path& root, ProgramOptions opts) : root_(root), opts_(std::move(opts)) {
  fs::create_directories(root_ / "config" / "com.tessin.zaru");
  fs::create_directories(root_ / "cache");
  fs::create_directories(root_ / "home");
  // Written and closed before the fork, so the child finds the model in its settings at start.
  if (!opts_.model.empty()) {
    std::unique_ptr<store::DB> db;
    auto err = store::NewDB(SettingsPath(), &db);
    EXPECT_FALSE(err) << err.message();
    if (db) {
      EXPECT_FALSE(db->NoteModel({opts_.model, opts_.mmproj, ""}));
      db->Close();
    }
  }
  port_ = FreePort();
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                  "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                                  "HOME=" + (root_ / "home").string(),
                                  "ZARU_HEADLESS=1",
                                  "ZARU_THREADS=1",
                                  "OMP_WAIT_POLICY=PASSIVE",
                                  "APP_WEB_API_HOST=" + opts_.host + ":" + std::to_string(port_),
                                  "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string(),
                                  "DISPLAY=",
                                  "WAYLAND_DISPLAY="};
  // Caller entries come last: putenv replaces earlier values, so they override the defaults above.
  env.insert(env.end(), opts_.env.begin(), opts_.env.end());
  std::vector<std::string> argv = opts_.wrapper;
  argv.push_back(testkit::ZaruBinary());
  std::string out = (root_ / "out.txt").string(), errf = (root_ / "err.txt").string();
  pid_ = ::fork();
  // The child leads its own process group, which lets the destructor also kill whatever a wrapper
  // started.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(errf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    int nul = ::open("/dev/null", O_RDONLY);
    ::dup2(nul, 0);
    // putenv keeps the pointer instead of copying; env stays alive until exec replaces the
    // process.
    for (auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

Program::~Program() {
  // The group kill fails if the child has not reached setpgid yet, so the pid is signalled as
  // well.
  if (Running()) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    Wait(30);
  }
}

bool Program::Running() {
  if (ended_ || pid_ <= 0) return false;
  int st = 0;
  // A successful waitpid frees the pid for reuse, so ended_ stops later calls from waiting on or
  // signalling it. Exit code 3 is stored as 3, death by SIGKILL as -9.
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    ended_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return false;
  }
  return true;
}

void Program::Kill(int sig) {
  if (Running()) ::kill(pid_, sig);
}

int Program::Wait(int seconds) {
  Eventually([&] { return !Running(); }, seconds);
  return ended_ ? status_ : -1000;
}

bool Program::WaitReady(int seconds) {
  return Eventually(
      [&] {
        // A dead child ends the polling at once; the final Running() then turns that into false.
        if (!Running()) return true;
        int fd = SendRequest("127.0.0.1", port_, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        if (fd < 0) return false;
        std::string got;
        ReadAll(fd, &got, 10);
        ::close(fd);
        // Any HTTP/1.1 status counts as ready, even an error page.
        return got.rfind("HTTP/1.1", 0) == 0;
      },
      seconds) &&
         Running();
}

std::string Program::Out() const { return testkit::ReadFile(root_ / "out.txt"); }
std::string Program::Err() const { return testkit::ReadFile(root_ / "err.txt"); }

namespace {
int CountEntries(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  // The error_code overloads keep a vanished process from throwing; if its directory cannot be
  // opened the count is 0.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) n++;
  return n;
}
}  // namespace

int Program::Threads() const { return CountEntries("/proc/" + std::to_string(pid_) + "/task"); }
int Program::Fds() const { return CountEntries("/proc/" + std::to_string(pid_) + "/fd"); }

namespace {
long StatusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // stol skips the padding and stops at the unit: "VmRSS:   2048 kB" gives 2048.
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}
}  // namespace

long Program::RssKb() const { return StatusKb(pid_, "VmRSS:"); }
long Program::PeakRssKb() const { return StatusKb(pid_, "VmHWM:"); }

int SendRequest(const std::string& source, int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  // The source port stays 0, so the kernel picks one; only the address is fixed.
  src.sin_family = AF_INET;
  if (::inet_pton(AF_INET, source.c_str(), &src.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(uint16_t(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  size_t at = 0;
  // send may take only part of the data. An empty request skips the loop and leaves a silent open
  // connection.
  while (at < request.size()) {
    ssize_t k = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (k <= 0) {
      ::close(fd);
      return -1;
    }
    at += size_t(k);
  }
  return fd;
}

std::string JsonPost(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Data received before a time-out stays in out. A reset counts as the end, just like an orderly
// close, so true does not prove a complete reply.
bool ReadAll(int fd, std::string* out, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buf[16384];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(std::min<long long>(left, 1000))) <= 0) continue;
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) return true;
    out->append(buf, size_t(k));
  }
}

}  // namespace robustness
