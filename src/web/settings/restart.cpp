#include "web/settings/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "core/base/log.h"
#include "web/diagnostics/procinfo.h"

extern char** environ;

namespace settings_page {

namespace {

void CloseOnExecAll() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) {
    for (int fd = 3; fd < 65536; fd++) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::closedir(d);
}

// The executable's path, read once while the process starts: after an
// upgrade replaced the file, /proc/self/exe names a deleted inode, and the
// new program is the one to run.
std::string StartPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, size_t(n));
}
const std::string kStartPath = StartPath();

// The path seen at start while a file is there, else /proc/self/exe (the
// file was removed and not replaced: run the old image once more).
std::string Executable() {
  if (!kStartPath.empty() && ::access(kStartPath.c_str(), X_OK) == 0) return kStartPath;
  return "/proc/self/exe";
}

// `close`: the program is shut down first (models freed, the window
// destroyed); without it the new image simply replaces this one.
[[noreturn]] void Exec(core::App* app, bool close) {
  if (close) app->Close();
  std::vector<std::string> args = diagnostics::Cmdline();
  if (args.empty()) args.push_back("zaru");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  CloseOnExecAll();
  // The new image inherits the mask and ignored signals; give it a clean slate.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  base::Outln("========RESTART=========");
  std::fflush(nullptr);
  std::string exe = Executable();
  ::execve(exe.c_str(), argv.data(), environ);
  base::Eprint("restart: exec " + exe + ": " + std::strerror(errno));
  std::fflush(nullptr);
  std::_Exit(1);
}

struct Job {
  core::App* app;
  std::atomic<bool> claimed{false};
};

}  // namespace

void RestartProcess(core::App& app) {
  // A second request while the first one is under way changes nothing.
  static std::atomic<bool> requested{false};
  if (requested.exchange(true))
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  auto job = std::make_shared<Job>();
  job->app = &app;
  // The window may be destroyed only on its own thread, also when its loop
  // has not started yet; without a window this runs here, at once.
  app.OnUIThread([job] {
    if (!job->claimed.exchange(true)) Exec(job->app, true);
  });
  // A window thread that never gets to the job must not keep the old model:
  // the new image replaces this one without touching the window from here.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  if (!job->claimed.exchange(true)) {
    base::Eprint("restart: the window did not answer within 20 s; restarting without closing it");
    Exec(job->app, false);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace settings_page
