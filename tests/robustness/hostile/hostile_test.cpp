// Hostile and careless clients against the real program on loopback, with
// short time-outs set through its settings: each gets the status it should,
// and afterwards the program's threads, descriptors and memory are back
// within fixed bounds.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <random>
#include <thread>

#include "robustness/kit/program.h"

namespace {

namespace fs = std::filesystem;
using robustness::Program;

constexpr int kReadTimeoutS = 3;

int StatusOf(const std::string& raw) {
  if (raw.rfind("HTTP/1.", 0) != 0 || raw.size() < 12) return -1;
  return std::atoi(raw.substr(9, 3).c_str());
}

bool Send(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    ssize_t k = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (k <= 0) return false;
    at += size_t(k);
  }
  return true;
}

// True when the server has written or closed (the dribbling can stop).
bool Answered(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::string Gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// utime + stime of `pid` in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> f; i++) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) {
      stime = std::stol(f);
      break;
    }
  }
  return utime + stime;
}

std::string Head(const std::string& method, const std::string& path, const std::string& extra = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    robustness::ProgramOptions o;
    o.env = {"APP_WEB_READ_TIMEOUT=" + std::to_string(kReadTimeoutS) + "s", "APP_WEB_IDLE_TIMEOUT=20s"};
    prog_ = new Program(dir_->path(), o);
    ASSERT_TRUE(prog_->WaitReady());
    base_threads_ = prog_->Threads();
    base_fds_ = prog_->Fds();
  }
  static void TearDownTestSuite() {
    delete prog_;
    delete dir_;
  }
  void TearDown() override {
    // Whatever the client did, the program keeps no thread or descriptor
    // for it once it is gone, and its memory stayed bounded.
    EXPECT_TRUE(robustness::Eventually([] { return prog_->Threads() <= base_threads_ + 2; }, 15))
        << prog_->Threads() << " threads, " << base_threads_ << " at start";
    EXPECT_TRUE(robustness::Eventually([] { return prog_->Fds() <= base_fds_ + 2; }, 15))
        << prog_->Fds() << " descriptors, " << base_fds_ << " at start";
    EXPECT_LT(prog_->PeakRssKb(), 768 * 1024) << "peak resident memory";
    std::printf("after: %d threads (%d at start), %d descriptors (%d), peak resident %ld KiB\n", prog_->Threads(),
                base_threads_, prog_->Fds(), base_fds_, prog_->PeakRssKb());
    EXPECT_TRUE(prog_->Running());
  }

  static int Open(const std::string& data) { return robustness::SendRequest("127.0.0.1", prog_->port(), data); }
  // Reads the reply on `fd` until the server closes, then closes it.
  static std::string Finish(int fd, int seconds = 10) {
    std::string out;
    robustness::ReadAll(fd, &out, seconds);
    ::close(fd);
    return out;
  }
  // Sends `first`, then `piece` every 300 ms until the server answers.
  static std::string Dribble(const std::string& first, const std::string& piece) {
    int fd = Open(first);
    for (int i = 0; i < 60 && !Answered(fd) && Send(fd, piece); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return Finish(fd);
  }
  // The whole reply to `request` on a fresh connection.
  static std::string Exchange(const std::string& request, int seconds = 20) {
    int fd = Open(request);
    if (fd < 0) return "connect failed";
    return Finish(fd, seconds);
  }

  static testkit::TempDir* dir_;
  static Program* prog_;
  static int base_threads_, base_fds_;
};

testkit::TempDir* Hostile::dir_ = nullptr;
Program* Hostile::prog_ = nullptr;
int Hostile::base_threads_ = 0;
int Hostile::base_fds_ = 0;

// Each client of the table on a fresh connection, with the status it must get.
TEST_F(Hostile, ClientsGetTheirStatus) {
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::function<std::string()> client;
    int status;
  } cases[] = {
      {"slow head: a header line every 300 ms",
       [] { return Dribble("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-Slow: 1\r\n"); },
       408},
      {"slow body: ten bytes every 300 ms",
       [json] { return Dribble(Head("POST", "/api/my/b62", json + "Content-Length: 1000\r\n"), "          "); },
       408},
      {"header flood: 1.5 MiB of header lines",
       [] {
         std::string lines;
         while (lines.size() < (3u << 19)) lines += "X-Flood: " + std::string(200, 'f') + "\r\n";
         return Exchange(Head("GET", "/", lines));
       },
       431},
      {"gzip bomb: 64 MiB of zeros in 64 KiB",
       [json] {
         std::string bomb = Gzip(std::string(64u << 20, '0'));
         return Exchange(Head("POST", "/api/my/b62",
                              json + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n") +
                         bomb);
       },
       413},
      {"oversized JSON, declared: 64 MiB",
       [json] { return Exchange(Head("POST", "/api/my/b62", json + "Content-Length: 67108864\r\n")); }, 413},
      {"oversized JSON, chunked: 12 MiB",
       [json] {
         int fd = Open(Head("POST", "/api/my/b62", json + "Transfer-Encoding: chunked\r\n"));
         std::string chunk(1 << 16, 'a');
         char size[16];
         std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
         Send(fd, std::string(size) + "{\"input\":\"" + chunk.substr(10) + "\r\n");
         for (int i = 0; i < 192 && Send(fd, size + chunk + "\r\n"); i++) {
         }
         return Finish(fd);
       },
       413},
      {"half-close after the request",
       [] {
         int fd = Open(Head("GET", "/"));
         ::shutdown(fd, SHUT_WR);
         return Finish(fd);
       },
       200},
      // Answered before the read time-out would cut it.
      {"POST without body or Content-Length",
       [] { return Exchange(Head("POST", "/api/ai/stop_gen", "Connection: close\r\n"), kReadTimeoutS - 1); }, 200},
      {"TRACE where only other methods exist", [] { return Exchange(Head("TRACE", "/api/ai/stop_gen", "Connection: close\r\n")); }, 405},
      {"CONNECT", [] { return Exchange(Head("CONNECT", "/api/ai/stop_gen", "Connection: close\r\n")); }, 405},
      {"a method nobody implements", [] { return Exchange(Head("BREW", "/")); }, 501},
  };
  for (auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    std::string reply = c.client();
    std::printf("%-45s %3d after %lld ms\n", c.name, StatusOf(reply),
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(StatusOf(reply), c.status) << c.name << "\n" << reply.substr(0, 300);
    if (c.status == 405) EXPECT_NE(reply.find("Allow: POST"), std::string::npos) << c.name << "\n" << reply;
  }
}

// A ZIP of the drop read by a client that stops reading: the program makes
// the archive only as fast as it is taken, and still sends all of it.
TEST_F(Hostile, SlowZipReaderHoldsNoBacklog) {
  std::mt19937_64 rng(3);
  std::string data(32u << 20, '\0');
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  const std::string boundary = "----hostile";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"noise.bin\"\r\nContent-Type: "
                     "application/octet-stream\r\n\r\n" +
                     data + "\r\n--" + boundary + "--\r\n";
  std::string up = Exchange(Head("POST", "/api/tool/air_upload",
                                 "Content-Type: multipart/form-data; boundary=" + boundary +
                                     "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
                            body);
  ASSERT_EQ(StatusOf(up), 200) << up.substr(0, 300);
  data.clear();
  body.clear();

  int fd = Open(Head("GET", "/api/tool/air_download", "Connection: close\r\n"));
  ASSERT_GE(fd, 0);
  long before = prog_->RssKb();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // not reading
  long stalled = prog_->RssKb();
  std::printf("ZIP to a stalled reader: resident %ld -> %ld KiB\n", before, stalled);
  EXPECT_LT(stalled - before, 16 * 1024) << "resident memory grew while the client did not read";
  std::string all;
  EXPECT_TRUE(robustness::ReadAll(fd, &all, 60));
  ::close(fd);
  EXPECT_EQ(StatusOf(all), 200);
  EXPECT_GT(all.size(), 32u << 20);
  EXPECT_NE(all.find(std::string("PK\x05\x06", 4)), std::string::npos) << "the archive has no end record";
  for (auto& e : fs::directory_iterator(prog_->AppDir()))
    if (e.path().filename().string().find("noise.bin") != std::string::npos) fs::remove(e.path());
}

// 2000 idle connections: the cap closes the oldest idle ones, an idle
// connection costs no thread, and an ordinary client is still served.
TEST_F(Hostile, IdleConnectionsDoNotShutOthersOut) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 2200) GTEST_SKIP() << "the open-file limit is " << lim.rlim_cur;
  std::vector<int> idle;
  for (int i = 0; i < 2000; i++) {
    int fd = Open("");
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 2000u);
  EXPECT_TRUE(robustness::Eventually([] { return prog_->Threads() <= base_threads_ + 2; }, 15))
      << prog_->Threads() << " threads";
  // For the record: what the open idle connections cost in CPU time.
  long cpu_before = CpuTicks(prog_->pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("%zu idle connections: %d threads, %d descriptors, %ld CPU ticks in 2 s\n", idle.size(), prog_->Threads(),
              prog_->Fds(), CpuTicks(prog_->pid()) - cpu_before);
  std::string reply = Exchange(Head("GET", "/", "Connection: close\r\n"), 10);
  EXPECT_EQ(StatusOf(reply), 200) << reply.substr(0, 200);
  EXPECT_LE(prog_->Fds(), base_fds_ + 512 + 16);
  for (int fd : idle) ::close(fd);
}

}  // namespace

namespace {

// A burst of clients is queued, not refused, and every descriptor the
// system allows can be used.
TEST(Listener, BacklogAndOpenFileLimit) {
  testkit::TempDir dir;
  robustness::ProgramOptions o;
  o.wrapper = {"sh", "-c", "ulimit -Sn 256 && exec \"$@\"", "sh"};  // started low, as many desktops do
  Program prog(dir.path(), o);
  ASSERT_TRUE(prog.WaitReady());
  std::ifstream limits("/proc/" + std::to_string(prog.pid()) + "/limits");
  std::string line;
  bool found = false;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream f(line.substr(14));
    std::string soft, hard;
    f >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
    found = true;
  }
  EXPECT_TRUE(found);
  // ss shows a listening socket's backlog as its Send-Q.
  auto ss = testkit::RunProgram({"/usr/bin/ss", "-ltnH", "sport = :" + std::to_string(prog.port())}, {}, 30);
  std::istringstream cols(ss.out);
  std::string state, recv_q, send_q;
  cols >> state >> recv_q >> send_q;
  if (state.empty()) GTEST_SKIP() << "ss gave nothing: " << ss.out;
  EXPECT_GE(std::atoi(send_q.c_str()), 512) << ss.out;
}

}  // namespace

namespace {

// At the connection cap an idle connection makes room for a new one; when
// every connection is busy the new one is turned away with 503.
TEST(Cap, IdleConnectionsGoFirstThenNewOnesAreTurnedAway) {
  testkit::TempDir dir;
  robustness::ProgramOptions o;
  o.env = {"APP_WEB_MAX_CONNECTIONS=2", "APP_WEB_READ_TIMEOUT=20s"};
  Program prog(dir.path(), o);
  ASSERT_TRUE(prog.WaitReady());
  auto open = [&](const std::string& data) { return robustness::SendRequest("127.0.0.1", prog.port(), data); };
  auto exchange = [&](const std::string& request) {
    int fd = open(request);
    std::string out;
    robustness::ReadAll(fd, &out, 20);
    ::close(fd);
    return StatusOf(out);
  };
  const std::string get = Head("GET", "/", "Connection: close\r\n");
  int idle = open("");
  int busy = open("GET / HTTP/1.1\r\n");  // a head begun, never ended
  // New clients are served, and once both are taken in, the idle one is
  // closed to make room.
  EXPECT_TRUE(robustness::Eventually([&] { return exchange(get) == 200 && Answered(idle); }, 10))
      << "the idle connection was kept";
  ::close(idle);
  // A connection whose bytes the server has not read yet still counts as
  // idle and may be closed for a newcomer (`busy` too, above): open each
  // again until both hold.
  int busy2 = -1;
  auto held = [&](int& fd) {
    if (fd >= 0 && !Answered(fd)) return true;
    if (fd >= 0) ::close(fd);
    fd = open("GET / HTTP/1.1\r\n");
    return false;
  };
  EXPECT_TRUE(robustness::Eventually(
      [&] {
        bool both = held(busy);
        both = held(busy2) && both;
        if (!both) {
          // give the server a moment to read their bytes on a loaded machine
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return false;
        }
        return exchange(get) == 503;
      },
      30));
  ::close(busy);
  ::close(busy2);
  EXPECT_TRUE(robustness::Eventually([&] { return exchange(get) == 200; }, 10));
}

}  // namespace
