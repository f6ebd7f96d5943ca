/*
 * Gives tests temporary folders, whole-file reads and writes, a sink that logs its calls, child
 * processes and a free port. The sink keeps one event list under one mutex, and its queries pick
 * text, errors and the done count out of that list by entry prefix. Programs start through fork
 * and execv: in the background with both output streams in one file, or in the foreground with
 * each stream collected through its own pipe until both close or the deadline passes.
 */
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testkit {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zaru-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and path_ may be set from
  // tmpl only after this call.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do; a
  // failed removal is ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

void RecordingSink::OnDone() {
  std::lock_guard lk(mu_);
  events_.push_back("done");
}
void RecordingSink::OnError(const base::Error& err) {
  std::lock_guard lk(mu_);
  events_.push_back("error:" + err.message());
}
void RecordingSink::OnToken(std::string_view piece) {
  std::lock_guard lk(mu_);
  events_.push_back("token:" + std::string(piece));
}
std::string RecordingSink::SPrefix() {
  std::lock_guard lk(mu_);
  events_.push_back("prefix");
  return prefix_;
}
std::vector<std::string> RecordingSink::Events() const {
  std::lock_guard lk(mu_);
  return events_;
}
std::string RecordingSink::Text() const {
  std::lock_guard lk(mu_);
  std::string out;
  // Both prefixes, "token:" and "error:", are six characters long, so substr(6) leaves the
  // payload: "token:ab" adds "ab".
  for (const auto& e : events_)
    if (e.rfind("token:", 0) == 0) out += e.substr(6);
  return out;
}
std::vector<std::string> RecordingSink::Errors() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_)
    if (e.rfind("error:", 0) == 0) out.push_back(e.substr(6));
  return out;
}
int RecordingSink::DoneCount() const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& e : events_) n += e == "done";
  return n;
}
bool RecordingSink::WaitDone(int seconds) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // DoneCount takes the lock anew at each look, so other threads can record events while this one
  // sleeps. The last look after the loop catches a "done" that arrived during the final sleep.
  while (std::chrono::steady_clock::now() < end) {
    if (DoneCount() > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return DoneCount() > 0;
}

pid_t StartInBackground(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& out, const std::string& cwd) {
  pid_t pid = fork();
  if (pid == 0) {
    // The child leaves with _exit, which skips the exit handlers and stdio flushing inherited from
    // the test process. Status 126 means the folder could not be entered, 127 that execv failed.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    for (const auto& e : env) {
      // Splitting at the first '=' lets a value hold more of them: "A=b=c" sets A to "b=c".
      auto eq = e.find('=');
      if (eq == std::string::npos) {
        unsetenv(e.c_str());
      } else {
        setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
      }
    }
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      // Both descriptors share one open file and its offset, so output and errors follow each
      // other instead of overwriting.
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv needs a null-terminated array and does not search PATH, so argv[0] must be a path to
    // the program.
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

bool Eventually(const std::function<bool()>& ok, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeout_s) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    for (const auto& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent must drop its write ends, or read would never see end of file after the child
  // exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  // Both pipes are polled together so that a child filling one cannot stall while the parent waits
  // on the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // A timeout or an interrupted poll returns to the top of the loop, where the deadline is
    // checked again.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the finished pipe drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, n);
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int st = 0;
  waitpid(pid, &st, 0);
  // An exit code of 3 gives 3; a child killed at the deadline by SIGKILL gives -9.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  return r;
}

// Below the kernel's ephemeral range (32768 and up here), so no test's
// outgoing connection can take the port between this check and the bind.
int FreePort() {
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int tries = 0; tries < 500; tries++) {
    const int port = pick(rng);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    // A successful bind proves the port free; the socket is closed before returning so that the
    // caller can bind it.
    const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (free) return port;
  }
  ADD_FAILURE() << "no free loopback port between 20000 and 32000";
  return 0;
}

std::string ZaruBinary() { return std::string(ZARU_STAGE_DIR) + "/bin/zaru"; }

}  // namespace testkit
