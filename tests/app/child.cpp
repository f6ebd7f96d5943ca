/*
 * Forks and executes a program with its output sent to files, then polls it. Wait reaps the
 * process and stores its result in status_; from then on Signal and the destructor leave the pid
 * alone, since the system may have reused it.
 */
#include "child.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "testkit/testkit.h"

namespace apptest {

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::filesystem::path& dir)
    : out_(dir / "child.out"), err_(dir / "child.err") {
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // putenv keeps the pointer it is given, so each entry gets a copy of its own.
    for (const auto& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails; _exit skips the exit handlers and buffered output inherited
    // from the parent.
    _exit(127);
  }
}

Child::~Child() {
  if (!status_) {
    kill(pid_, SIGKILL);
    Wait(30);
  }
}

void Child::Signal(int sig) {
  if (!status_) kill(pid_, sig);
}

std::optional<int> Child::Wait(int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!status_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 1 gives 1; death by SIGKILL gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      break;
    }
    // Tested after waitpid, so Wait(0) still polls once.
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

bool Child::WaitOutput(const std::string& text, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (Out().find(text) != std::string::npos) return true;
    // Text may arrive between the read above and the exit, so the output is read once more.
    if (Wait(0)) return Out().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string Child::Out() const { return testkit::ReadFile(out_); }
std::string Child::Err() const { return testkit::ReadFile(err_); }


}  // namespace apptest
