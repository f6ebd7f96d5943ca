/*
 * Runs a program as a child process on a loopback port, inside a throwaway directory, so that
 * benchmarks can talk to it over HTTP. Start prepares the directory and settings, picks a port,
 * forks, and polls until the root page answers. The process id, port and directory pass from Start
 * to the destructor, which stops the child before deleting its files. After a failed Start, the
 * destructor also clears up whatever had been set up by then.
 */
#include "bench/program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <httplib.h>
#include <thread>
#include <vector>

#include "core/store/db.h"

namespace bench {
namespace {

// Binding to port 0 lets the kernel choose, and getsockname tells which port it took. The socket
// is closed so the child can bind that port; 0 reports failure.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

}  // namespace

base::Error Program::Start(const std::string& bin, const std::string& model, int threads) {
  char tmpl[] = "/tmp/zaru-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return base::Error::New("mkdtemp failed");
  dir_ = tmpl;
  const std::string config = dir_ + "/config";
  // The model is recorded and the store closed before the fork, so the child finds it when it
  // starts. An empty model skips this.
  if (!model.empty()) {
    std::unique_ptr<store::DB> db;
    if (auto err = store::NewDB(config + "/com.tessin.zaru/config.toml", &db)) return err;
    if (auto err = db->NoteModel({model, "", ""})) return err;
    if (auto err = db->Close()) return err;
  }
  port_ = freePort();
  if (port_ == 0) return base::Error::New("no free loopback port");
  // The complete environment of the child: apart from PATH nothing is inherited, and the home and
  // XDG paths keep it away from the user's own settings.
  std::vector<std::string> env = {"HOME=" + dir_,
                                  "XDG_CONFIG_HOME=" + config,
                                  "XDG_CACHE_HOME=" + dir_ + "/cache",
                                  "XDG_DATA_HOME=" + dir_ + "/data",
                                  "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                                  "LANG=C.UTF-8",
                                  "ZARU_HEADLESS=1",
                                  "APP_WEB_API_HOST=127.0.0.1:" + std::to_string(port_),
                                  "ZARU_THREADS=" + std::to_string(threads)};
  pid_ = fork();
  if (pid_ < 0) return base::Error::New("fork failed");
  if (pid_ == 0) {
    int fd = open((dir_ + "/program.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
    execve(bin.c_str(), argv, envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and the polling loop then sees the child gone.
    _exit(127);
  }
  httplib::Client cli("127.0.0.1", port_);
  cli.set_connection_timeout(1);
  for (int i = 0; i < 600; i++) {  // two minutes at most
    if (auto res = cli.Get("/"); res && res->status == 200) return {};
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has already collected the child, so its id may be reused; -1 keeps the destructor
      // from signalling it.
      pid_ = -1;
      return base::Error::New("the program exited; see " + Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return base::Error::New("the program did not answer; see " + Log());
}

Program::~Program() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    bool gone = false;
    for (int i = 0; i < 100 && !gone; i++) {  // ten seconds, then it is killed
      gone = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!gone) {
      kill(pid_, SIGKILL);
      // A blocking wait, so the killed child is collected and no longer writes when the directory
      // is removed.
      waitpid(pid_, &status, 0);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace bench
