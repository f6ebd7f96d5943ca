/*
 * Tests how external programs are found and run. Lookup is checked with files planted in temporary
 * directories under a replaced PATH. Running is checked with real shell commands: exit and signal
 * messages, streaming in both directions, the kept end of stderr, added environment variables, and
 * cancellation. The process tests read /proc to see what is left behind, because a returned error
 * alone does not show that grandchildren died or that the child was reaped.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "media/programs/fake_tool.h"
#include "media/programs/resolve.h"
#include "media/programs/run.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;

TEST(ResolveBinary, SearchPathThenFallbacksExecutableFilesOnly) {
  testkit::TempDir dir;
  auto bin1 = dir / "bin1", bin2 = dir / "bin2", fb = dir / "fb";
  for (auto& d : {bin1, bin2, fb}) std::filesystem::create_directories(d);
  std::filesystem::create_directories(bin1 / "tool");  // a directory of that name
  testkit::WriteFile(bin2 / "tool", "#!/bin/sh\n");    // not executable
  faketool::Write((dir / "later").string() + "/tool");  // missing dir: ignored

  {
    // Each entry is a near miss: a directory named tool, a file without execute permission, an
    // empty entry and a relative one. The fallbacks repeat the first two and add a missing path.
    faketool::ScopedEnv path("PATH", (bin1.string() + ":" + bin2.string() + "::relative").c_str());
    auto [p, err] = programs::ResolveBinary("tool", {(fb / "missing").string(), (bin1 / "tool").string(),
                                                 (bin2 / "tool").string()});
    EXPECT_TRUE(err.Is(programs::ErrNotFound()));
    EXPECT_EQ(err.message(), "binary not found on PATH");
    // The caller's wrapping keeps it recognisable.
    EXPECT_TRUE(base::Wrap("check: %w", err).Is(programs::ErrNotFound()));

    std::string good = faketool::Write((fb / "tool").string());
    // The two unusable candidates are passed over and the search goes on to the third.
    auto [p2, err2] = programs::ResolveBinary("tool", {(fb / "missing").string(), (bin1 / "tool").string(), good});
    EXPECT_FALSE(err2);
    EXPECT_EQ(p2, good);  // exactly as written

    // Rewrites the plain file and sets mode 0755, so the PATH entry now wins although the fallback
    // is usable too.
    faketool::Write((bin2 / "tool").string());  // now executable on PATH
    auto [p3, err3] = programs::ResolveBinary("tool", {good});
    EXPECT_FALSE(err3);
    EXPECT_EQ(p3, (bin2 / "tool").string());
  }
  {
    // The current directory never counts, even through an empty PATH entry.
    auto cwd = std::filesystem::current_path();
    std::filesystem::create_directories(dir / "cwd");
    faketool::Write((dir / "cwd" / "tool").string());
    std::filesystem::current_path(dir / "cwd");
    // An empty entry and "." both mean the current directory to a shell, and an executable tool is
    // waiting there. bin1 holds only the directory of that name.
    faketool::ScopedEnv path("PATH", (":.:" + bin1.string()).c_str());
    auto [p, err] = programs::ResolveBinary("tool", {});
    // The working directory belongs to the whole process, so it is put back before the check and
    // before the temporary directory goes away.
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(err.Is(programs::ErrNotFound())) << p;
  }
}

TEST(Run, ExitStatusStartFailureAndStderrTail) {
  auto ctx = base::Context::Background();
  auto r = programs::Run(ctx, {.path = "/bin/sh", .args = {"-c", "exit 3"}});
  EXPECT_EQ(r.err.message(), "exit status 3");
  // The shell signals itself; death by signal is reported by the signal's name, not as an exit
  // status.
  auto s = programs::Run(ctx, {.path = "/bin/sh", .args = {"-c", "kill -TERM $$"}});
  EXPECT_EQ(s.err.message(), "signal: terminated");
  // A program that cannot be started reports through the same err field as one that ran and
  // failed.
  auto missing = programs::Run(ctx, {.path = "/nonexistent/prog"});
  EXPECT_EQ(missing.err.message(), "fork/exec /nonexistent/prog: no such file or directory");

  // 10,000 bytes on stderr, only the last 4,096 kept.
  auto t = programs::Run(ctx, {.path = "/bin/sh",
                           .args = {"-c", "i=0; while [ $i -lt 1000 ]; do printf '%09d\\n' $i >&2; i=$((i+1)); done; exit 1"},
                           .capture_stderr = true});
  EXPECT_EQ(t.err.message(), "exit status 1");
  ASSERT_EQ(t.stderr_tail.size(), programs::kStderrTail);
  EXPECT_EQ(t.stderr_tail.substr(t.stderr_tail.size() - 10), "000000999\n");
  EXPECT_EQ(t.stderr_tail.substr(0, 6), "00590\n");  // 409 whole lines and the end of one more
}

TEST(Run, StreamsLargeInputAndOutputBothWays) {
  // 5 MiB is far more than a pipe holds, so writing all the input before reading any output would
  // deadlock with cat. The fixed seed repeats the same bytes on each run.
  std::string data(5 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  std::istringstream in(data);
  std::ostringstream out;
  auto r = programs::Run(base::Context::Background(), {.path = "/bin/cat", .in = &in, .out = &out});
  EXPECT_FALSE(r.err) << r.err.message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(out.str() == data);

  // A child that reads nothing and exits must not take us down with SIGPIPE.
  std::istringstream in2(data);
  auto q = programs::Run(base::Context::Background(), {.path = "/bin/true", .in = &in2});
  // Input left unread by a program that exits with 0 is not an error.
  EXPECT_FALSE(q.err) << q.err.message();
}

// Children of this process that are zombies.
int ZombieChildren() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream st(e.path() / "stat");
    std::string line;
    // Entries that are not processes have no such file, and a process may end between the listing
    // and the read.
    if (!std::getline(st, line)) continue;
    // The program name stands in parentheses and may itself contain blanks or parentheses, so
    // parsing starts after the last one. In "42 (a) b) Z 7" the state is Z and the parent is 7.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid;
    if (rest >> state >> ppid && ppid == getpid() && state == 'Z') ++n;
  }
  return n;
}

// True once the process no longer runs. A zombie counts, because an orphan is reaped by whichever
// process adopted it, at a time this test does not control.
bool Gone(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(st, line)) return true;
  return line.substr(line.rfind(')') + 2, 1) == "Z";  // dead, waiting for its reaper
}

TEST(Run, CancellingKillsTheWholeGroup) {
  testkit::TempDir dir;
  std::string pidfile = (dir / "grandchild").string();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Waits up to 500 x 20 ms = 10 s for the pid file, then cancels regardless so that Run cannot
    // block the test for good. The extra pause matters because the shell creates the file before
    // echo has filled it.
    for (int i = 0; i < 500 && !std::filesystem::exists(pidfile); ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  std::ostringstream out;
  auto r = programs::Run(ctx, {.path = "/bin/sh",
                           .args = {"-c", "sleep 300 & echo $! > " + pidfile + "; wait"},
                           .out = &out,
                           .capture_stderr = true});
  canceller.join();
  // Well below the 300 s of the sleep, so Run cannot have waited for it to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(r.err.Is(programs::ErrCancelled())) << r.err.message();
  // The text joins how the child died with why it was killed.
  EXPECT_EQ(r.err.message(), "signal: killed: context canceled");
  pid_t grandchild = std::stoi(testkit::ReadFile(pidfile));
  bool gone = false;
  // Allows up to 5 s, as the grandchild's death may become visible only after Run has returned.
  for (int i = 0; i < 100 && !(gone = Gone(grandchild)); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(gone) << "sleep " << grandchild << " survived";
  // Run must have reaped its own child, the shell.
  EXPECT_EQ(ZombieChildren(), 0);

  // Already cancelled: nothing starts.
  auto again = programs::Run(ctx, {.path = "/bin/sh", .args = {"-c", "touch " + (dir / "ran").string()}});
  EXPECT_TRUE(again.err.Is(programs::ErrCancelled()));
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST(Run, StreamsHeldByAStrayChildAreClosedAfterTheWait) {
  // The program exits at once, but a background child keeps its output open.
  std::ostringstream out;
  auto start = std::chrono::steady_clock::now();
  auto r = programs::Run(base::Context::Background(),
                     {.path = "/bin/sh",
                      .args = {"-c", "echo begun; sleep 60 & echo $! >&2"},
                      .out = &out,
                      .capture_stderr = true,
                      .io_wait = 300ms});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(out.str(), "begun\n");
  EXPECT_LT(took, 15s);
  // Both bounds matter: Run has to grant the streams the whole io_wait, yet must not stay for the
  // 60 s sleep that holds them.
  EXPECT_GE(took, 300ms);
  // Ends the stray sleep, whose pid the shell printed on stderr. The test for a positive number is
  // needed because kill with 0 would signal this process's own group.
  if (int pid = std::atoi(r.stderr_tail.c_str()); pid > 0) kill(pid, SIGKILL);
}

TEST(Output, ReturnsStandardOutput) {
  // Arguments that look like options and one with a blank arrive unchanged, as no shell splits
  // them.
  auto [out, err] = programs::Output(base::Context::Background(), "/bin/echo", {"-n", "--voices", "a b"});
  EXPECT_FALSE(err);
  EXPECT_EQ(out, "--voices a b");
}

TEST(Run, ExtraEnvironmentReplacesInherited) {
  // One name is the beginning of the other, so replacing by prefix instead of by the whole name
  // would lose "kept".
  faketool::ScopedEnv a("ZARU_RUN_A", "old"), ab("ZARU_RUN_AB", "kept");
  std::ostringstream out;
  auto r = programs::Run(base::Context::Background(), {.path = "/bin/sh",
                                                    .args = {"-c", "printf '%s %s %s' \"$ZARU_RUN_A\" \"$ZARU_RUN_AB\" \"$ZARU_RUN_C\""},
                                                    .env = {"ZARU_RUN_A=new", "ZARU_RUN_C=added"},
                                                    .out = &out});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(out.str(), "new kept added");
}

}  // namespace
