// Faults the program must survive: SIGKILL in the middle of settings writes,
// a disk that fills up during an upload, clients that hang up mid-answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "core/store/db.h"
#include "models/test_models.h"
#include "robustness/kit/program.h"

namespace {

namespace fs = std::filesystem;
using robustness::Program;

core::ModelFile Numbered(uint32_t i) {
  std::string n = std::to_string(i);
  return {"/models/m" + n + ".gguf", "/models/p" + n + ".gguf", "/models/w" + n + ".bin"};
}

// A writer process notes numbered model paths as fast as it can and reports
// each one the store has accepted; it is killed at a random point. The store
// must then hold the last accepted value or the one after it, never a torn
// or older record, and the program must start on it.
TEST(Faults, SigkillDuringSettingsWritesLosesNoCommittedWrite) {
  testkit::TempDir dir;
  fs::create_directories(dir / "config" / "com.tessin.zaru");
  std::string settings = (dir / "config" / "com.tessin.zaru" / "config.toml").string();
  std::mt19937 rng(7);
  uint32_t start = 0;
  for (int round = 0; round < 6; round++) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      std::unique_ptr<store::DB> db;
      if (store::NewDB(settings, &db)) ::_exit(3);
      for (uint32_t i = start + 1; i < start + 1000000; i++) {
        if (db->NoteModel(Numbered(i))) ::_exit(4);
        if (::write(p[1], &i, sizeof i) != sizeof i) ::_exit(5);
      }
      ::_exit(0);
    }
    ::close(p[1]);
    uint32_t last = start, got = 0;
    const uint32_t kill_after = 5 + rng() % 200;
    for (uint32_t n = 0; n < kill_after && ::read(p[0], &got, sizeof got) == sizeof got; n++) last = got;
    ::kill(pid, SIGKILL);
    while (::read(p[0], &got, sizeof got) == sizeof got) last = got;
    ::close(p[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st)) << "writer ended by itself, status " << st;

    std::unique_ptr<store::DB> db;
    auto err = store::NewDB(settings, &db, std::chrono::seconds(10));
    ASSERT_FALSE(err) << "round " << round << ": " << err.message();
    core::ModelFile now = db->StoredModel();
    EXPECT_TRUE(now == Numbered(last) || now == Numbered(last + 1))
        << "round " << round << ": last accepted " << last << ", store has " << now.GGUF << " " << now.MMProj << " "
        << now.WHISPER;
    db->Close();
    start = last + 1;
  }

  // the program starts on the store the killed writer left, with its lock free again
  robustness::ProgramOptions opts;
  Program prog(dir.path(), opts);
  EXPECT_TRUE(prog.WaitReady()) << prog.Err();
}

std::string Upload(const std::string& name, size_t size) {
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                     "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(size, 'z') + "\r\n--XyZ--\r\n";
  return "POST /api/tool/air_upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string Exchange(const Program& prog, const std::string& request) {
  int fd = robustness::SendRequest("127.0.0.1", prog.port(), request);
  if (fd < 0) return "";
  std::string out;
  robustness::ReadAll(fd, &out, 60);
  ::close(fd);
  return out;
}

// The application directory on a 1 MiB file system of its own (a tmpfs in a
// private mount namespace, so nothing shows outside the test).
TEST(Faults, FullDiskDuringUploadAnswersAnErrorAndLeavesNoPartialFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  testkit::TempDir dir;
  robustness::ProgramOptions opts;
  opts.wrapper = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                  "mount -t tmpfs -o size=1m tmpfs \"$0\" && mkdir \"$0/tmp\" && exec \"$@\"",
                  (dir / "cache").string()};
  opts.env = {"TMPDIR=" + (dir / "cache" / "tmp").string()};
  fs::create_directories(dir / "cache");
  Program prog(dir.path(), opts);
  if (!prog.WaitReady()) GTEST_SKIP() << "no private mount here: " << prog.Err();
  // what the program sees, through its own mount namespace
  fs::path seen = fs::path("/proc/" + std::to_string(prog.pid()) + "/root") / prog.AppDir().relative_path();

  std::string big = Exchange(prog, Upload("big.bin", 3 << 20));
  EXPECT_EQ(big.find("\"code\":0"), std::string::npos) << big.substr(0, 400);
  EXPECT_NE(big.find("no space left on device"), std::string::npos) << big.substr(0, 400);
  std::string list = Exchange(prog, "GET /api/tool/air_files HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(list.find("\"data\":null"), std::string::npos) << list;
  for (auto& e : fs::directory_iterator(seen))
    EXPECT_EQ(e.path().filename().string().find("big"), std::string::npos) << "left behind: " << e.path();

  // the space is free again: a file that fits goes through
  std::string small = Exchange(prog, Upload("small.txt", 200 << 10));
  EXPECT_NE(small.find("\"code\":0"), std::string::npos) << small.substr(0, 400);
  EXPECT_TRUE(prog.Running());
}

// Reads what arrives on `fd` into `got` until `done(got)` holds (bounded).
bool ReadUntil(int fd, std::string* got, const std::function<bool(const std::string&)>& done) {
  return robustness::Eventually(
      [&] {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got->append(buf, size_t(n));
        return done(*got);
      },
      120);
}

// Clients that read a little and hang up. Each held one of the three
// generation slots; with a model that never stops, a fourth client gets an
// answer only if hanging up stopped their calls.
TEST(Faults, ClientsHangingUpMidStreamStopTheirCalls) {
  testkit::TempDir dir;
  Program prog(dir.path(), robustness::ProgramOptions{testmodels::Never()});
  ASSERT_TRUE(prog.WaitReady()) << prog.Err();
  const std::string ask = robustness::JsonPost("/api/ai/chat_stream", R"({"message":"tell me a story","more":[]})");
  for (int round = 0; round < 2; round++) {
    for (int c = 0; c < 3; c++) {
      std::string from = "127.0." + std::to_string(10 + round) + "." + std::to_string(c + 1);
      int fd = robustness::SendRequest(from, prog.port(), ask);
      ASSERT_GE(fd, 0);
      std::string got;
      ASSERT_TRUE(ReadUntil(fd, &got, [](const std::string& g) {
        return g.find("{\"content\":\"", g.find("{\"content\":\"") + 1) != std::string::npos;
      }))
          << from << " got no answer: " << got;
      if (c == 0) ::shutdown(fd, SHUT_RDWR);  // one ends its connection cleanly, the others just vanish
      ::close(fd);
    }
  }
  int fd = robustness::SendRequest("127.0.20.1", prog.port(), ask);
  ASSERT_GE(fd, 0);
  std::string got;
  EXPECT_TRUE(ReadUntil(fd, &got, [](const std::string& g) { return g.find("{\"content\":\"") != std::string::npos; }))
      << "the slots of the clients that left were never freed";
  ::close(fd);
  EXPECT_TRUE(prog.Running()) << prog.Err();
}

}  // namespace
