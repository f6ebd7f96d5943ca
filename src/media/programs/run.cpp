/*
 * Runs a child process with posix_spawn and moves its streams through pipes from a single poll
 * loop, so neither side can block the other on a full pipe. Run sets up the pipes, signals and
 * environment, spawns, then repeats: reap, check for cancellation, refill the input, poll, copy. A
 * descriptor of -1 marks a finished stream throughout. The loop ends once the child is reaped and
 * its output is closed or the io_wait deadline has passed; Output wraps this for callers that want
 * the text.
 */
#include "media/programs/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>

extern char** environ;

namespace programs {
namespace {

using Clock = std::chrono::steady_clock;

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Turns a wait status into an error, empty for exit status 0. A child ended by SIGSEGV gives
// "signal: segmentation fault".
base::Error ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return base::Error::New("signal: " + LowerFirst(strsignal(WTERMSIG(status))));
  return base::Error::New("wait status " + std::to_string(status));
}

// Resetting to -1 makes a second close harmless; without it the destructor could close a number
// that has since been reused.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Applied to our pipe ends only; the child's ends are separate open files and stay blocking.
void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Pipes and spawn attributes with their release on every exit.
struct Plumbing {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int pidfd = -1;
  ~Plumbing() {
    for (int* p : {in, out, err}) CloseFd(p[0]), CloseFd(p[1]);
    CloseFd(pidfd);
  }
};

// SIGPIPE from writing to a child that stopped reading must not kill us:
// block it on this thread while the run lasts and discard what is pending.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~PipeSignalGuard() {
    // If the caller had SIGPIPE blocked already, its mask and pending signals are left alone.
    // Otherwise the pending signal is taken first, since unblocking would deliver it.
    if (!sigismember(&old_, SIGPIPE)) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
      }
      pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
  }

 private:
  sigset_t old_;
};

}  // namespace

const base::Error& ErrCancelled() {
  static const base::Error err = base::Error::New("context canceled");
  return err;
}

Result Run(const base::Context& ctx, const Command& cmd) {
  Result res;
  if (ctx.Cancelled()) {
    res.err = base::Wrap("signal: killed: %w", ErrCancelled());
    return res;
  }
  Plumbing p;
  // Close-on-exec keeps these ends out of programs started by other threads; the child gets its
  // own through dup2, which clears the flag on the copy. On failure Plumbing closes the pipes
  // already made.
  if ((cmd.in && pipe2(p.in, O_CLOEXEC)) || (cmd.out && pipe2(p.out, O_CLOEXEC)) ||
      (cmd.capture_stderr && pipe2(p.err, O_CLOEXEC))) {
    res.err = base::Error::New(std::string("pipe: ") + std::strerror(errno));
    return res;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (cmd.in) posix_spawn_file_actions_adddup2(&fa, p.in[0], 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (cmd.out) posix_spawn_file_actions_adddup2(&fa, p.out[1], 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (cmd.capture_stderr) posix_spawn_file_actions_adddup2(&fa, p.err[1], 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The server's sockets and the store's lock must not outlive us in a child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A blocked mask and ignored signals survive exec, so both are reset for the child. This also
  // undoes the SIGPIPE block that PipeSignalGuard puts on this thread before the spawn.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, so cancelling reaches grandchildren
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers refer to the strings inside cmd, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    // The name is compared with its '=', so "PATH=/x" replaces PATH but not PATHEXT.
    for (const auto& x : cmd.env)
      if (auto eq = x.find('='); eq != std::string::npos && entry.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1))
        replaced = true;
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& x : cmd.env) envp.push_back(const_cast<char*>(x.c_str()));
  envp.push_back(nullptr);

  PipeSignalGuard sigpipe_guard;
  pid_t pid = -1;
  // posix_spawn returns the error number itself, and it does not search PATH.
  int rc = posix_spawn(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    res.err = base::Error::New("fork/exec " + cmd.path + ": " + LowerFirst(std::strerror(rc)));
    return res;
  }
  // Our copies of the child's ends must go: holding the write ends would keep the output from ever
  // reaching end of file, and holding the read end would hide that the child stopped reading.
  CloseFd(p.in[0]);
  CloseFd(p.out[1]);
  CloseFd(p.err[1]);
  for (int fd : {p.in[1], p.out[0], p.err[0]})
    if (fd >= 0) SetNonBlocking(fd);
  // Becomes readable when the child exits and so wakes poll at once. If the call fails it is -1,
  // and the poll timeout finds the exit instead.
  p.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

  bool exited = false, killed = false;
  int status = 0;
  Clock::time_point io_deadline{};
  std::string pending;  // input read from cmd.in, not yet written
  bool input_done = cmd.in == nullptr;
  bool output_failed = false;
  char buf[65536];

  // Collects the child at most once, because its pid may be reused afterwards. Success also starts
  // the io_wait deadline for the remaining output.
  auto reap = [&](int flags) {
    if (exited) return;
    pid_t r;
    do r = waitpid(pid, &status, flags);
    while (r < 0 && errno == EINTR);
    if (r == pid) {
      exited = true;
      io_deadline = Clock::now() + cmd.io_wait;
      CloseFd(p.pidfd);
    }
  };

  while (true) {
    // Reaping comes first, so a child that has already finished keeps its own result even if ctx
    // is cancelled by now.
    reap(WNOHANG);
    if (!exited && ctx.Cancelled()) {
      // The negative pid names the group, whose id is the child's pid; as the child is not yet
      // reaped, that number cannot belong to another process.
      kill(-pid, SIGKILL);
      killed = true;
      reap(0);
    }
    if (exited) {
      CloseFd(p.in[1]);  // nobody reads it any more
      // Output still in the pipes is read after the exit, but a grandchild may hold them open,
      // hence the deadline.
      if ((p.out[0] < 0 && p.err[0] < 0) || Clock::now() >= io_deadline) break;
    }
    // Refill the input buffer; reading a file or memory stream does not block long.
    if (p.in[1] >= 0 && pending.empty() && !input_done) {
      // A short read sets the stream's end state while its bytes still wait in pending: 150000
      // bytes arrive as 65536, 65536 and 18928.
      cmd.in->read(buf, sizeof buf);
      std::streamsize got = cmd.in->gcount();
      if (got > 0) pending.assign(buf, static_cast<size_t>(got));
      if (!*cmd.in) input_done = true;
    }
    if (p.in[1] >= 0 && pending.empty() && input_done) CloseFd(p.in[1]);  // end of input for the child

    pollfd fds[4];
    int nfds = 0, i_in = -1, i_out = -1, i_err = -1;
    if (p.in[1] >= 0) fds[i_in = nfds++] = {p.in[1], POLLOUT, 0};
    if (p.out[0] >= 0) fds[i_out = nfds++] = {p.out[0], POLLIN, 0};
    if (p.err[0] >= 0) fds[i_err = nfds++] = {p.err[0], POLLIN, 0};
    if (p.pidfd >= 0) fds[nfds++] = {p.pidfd, POLLIN, 0};
    // A short timeout keeps cancellation prompt without a wake-up channel.
    int n = poll(fds, nfds, 50);
    // An interrupted poll goes round again; another error leaves the loop for the kill below.
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;

    if (i_in >= 0 && (fds[i_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(p.in[1], pending.data(), pending.size());
      // A partial write keeps the rest for the next round.
      if (w > 0) pending.erase(0, static_cast<size_t>(w));
      else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        CloseFd(p.in[1]);  // the child closed its input (EPIPE); not an error of ours
        pending.clear();
        input_done = true;
      }
    }
    if (i_out >= 0 && (fds[i_out].revents & (POLLIN | POLLERR | POLLHUP))) {
      ssize_t r = read(p.out[0], buf, sizeof buf);
      if (r > 0) {
        // After cmd.out fails the pipe is still emptied, or the child could block on it and never
        // exit.
        if (!output_failed) {
          cmd.out->write(buf, r);
          if (!*cmd.out) output_failed = true;
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        CloseFd(p.out[0]);
      }
    }
    if (i_err >= 0 && (fds[i_err].revents & (POLLIN | POLLERR | POLLHUP))) {
      ssize_t r = read(p.err[0], buf, sizeof buf);
      if (r > 0) {
        res.stderr_tail.append(buf, static_cast<size_t>(r));
        // With 4000 bytes held and 200 read, the first 104 are dropped.
        if (res.stderr_tail.size() > kStderrTail) res.stderr_tail.erase(0, res.stderr_tail.size() - kStderrTail);
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        CloseFd(p.err[0]);
      }
    }
  }

  if (!exited) {  // only after a failed poll
    kill(-pid, SIGKILL);
    killed = true;
    reap(0);
  }
  // Cancellation outranks the exit status, which outranks a failed output stream.
  if (killed) res.err = base::Wrap("signal: killed: %w", ErrCancelled());
  else if (auto e = ExitError(status)) res.err = e;
  else if (output_failed) res.err = base::Error::New("writing the program's output failed");
  return res;
}

std::pair<std::string, base::Error> Output(const base::Context& ctx, const std::string& path,
                                           const std::vector<std::string>& args) {
  std::ostringstream out;
  Command cmd{.path = path, .args = args, .out = &out};
  Result r = Run(ctx, cmd);
  // The text is returned on failure too and may then be partial.
  return {out.str(), r.err};
}

}  // namespace programs
