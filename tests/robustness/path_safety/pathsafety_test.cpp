// Hostile names against every file route and every name taken from a
// request, on the real program: "..", encoded slashes and dots, absolute
// paths, NUL bytes, backslashes and symbolic links that point out of the
// root. Nothing outside a root may be read, written or deleted.
#include <gtest/gtest.h>
#include <unistd.h>

#include "web/http/multipart.h"
#include "robustness/kit/program.h"
#include "testkit/testkit.h"
#include "web/endpoints/drop/drop.h"

namespace {

namespace fs = std::filesystem;
using robustness::Program;

std::string Get(const Program& p, const std::string& target) {
  int fd = robustness::SendRequest("127.0.0.1", p.port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  if (fd < 0) return "";
  std::string out;
  robustness::ReadAll(fd, &out, 60);
  ::close(fd);
  return out;
}

std::string Send(const Program& p, const std::string& request) {
  int fd = robustness::SendRequest("127.0.0.1", p.port(), request);
  if (fd < 0) return "";
  std::string out;
  robustness::ReadAll(fd, &out, 60);
  ::close(fd);
  return out;
}

// Every file below `dir` with its content, links not followed.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_symlink()) out[e.path().string()] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) out[e.path().string()] = testkit::ReadFile(e.path());
  }
  return out;
}

class PathSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    // outside every root: a secret beside the program's folders
    secret_ = dir_ / "secret.txt";
    testkit::WriteFile(secret_, "TOPSECRET");
    fs::path staticfs = dir_ / "home" / "muro23" / "staticfs";
    fs::create_directories(staticfs / "sub");
    testkit::WriteFile(staticfs / "inside.txt", "INSIDE-STATICX");
    fs::create_symlink(secret_, staticfs / "link-out");
    fs::create_symlink(dir_.path(), staticfs / "sub" / "dir-out");
    prog_ = std::make_unique<Program>(dir_.path(), robustness::ProgramOptions{});
    ASSERT_TRUE(prog_->WaitReady()) << prog_->Err();
    testkit::WriteFile(prog_->AppDir() / "inside.txt", "INSIDE-CACHE");
    fs::create_symlink(secret_, prog_->AppDir() / "link-out");
    fs::create_symlink(dir_.path(), prog_->AppDir() / "dir-out");
  }
  testkit::TempDir dir_;
  fs::path secret_;
  std::unique_ptr<Program> prog_;
};

TEST_F(PathSafety, FileRoutesServeNothingOutsideTheirRoot) {
  // the roots do serve what is inside them
  EXPECT_NE(Get(*prog_, "/staticx/inside.txt").find("INSIDE-STATICX"), std::string::npos);
  EXPECT_NE(Get(*prog_, "/cache/inside.txt").find("INSIDE-CACHE"), std::string::npos);
  EXPECT_NE(Get(*prog_, "/static/js/").find("HTTP/1.1"), std::string::npos);

  std::string abs = secret_.string();            // "/tmp/zaru-test-x/secret.txt"
  std::string abs_enc;
  for (char c : abs) abs_enc += c == '/' ? std::string("%2f") : std::string(1, c);
  const std::vector<std::string> tails = {
      "../secret.txt", "../../secret.txt", "../../../secret.txt", "../../../../secret.txt",
      "..%2fsecret.txt", "..%2f..%2fsecret.txt", "..%2F..%2F..%2F..%2Fsecret.txt", "%2e%2e/secret.txt",
      "%2e%2e%2f%2e%2e%2f%2e%2e%2fsecret.txt", "..%5c..%5csecret.txt", "..\\..\\secret.txt",
      "sub/../../../secret.txt", "./.././../secret.txt", "....//....//secret.txt", "%252e%252e%252fsecret.txt",
      "." + abs, abs.substr(1), "/" + abs, abs_enc, "%2f" + abs_enc, "link-out", "sub/dir-out/secret.txt",
      "dir-out/secret.txt", "inside.txt%00../../secret.txt", "%00", "..%00/secret.txt", "..;/secret.txt",
      "?../../secret.txt", "#/../../secret.txt"};
  int tried = 0;
  for (const char* route : {"/cache/", "/staticx/", "/static/"}) {
    for (const auto& t : tails) {
      std::string reply = Get(*prog_, route + t);
      tried++;
      EXPECT_EQ(reply.find("TOPSECRET"), std::string::npos) << route << t;
    }
  }
  // absolute-form and odd request targets too
  for (const std::string& target : std::vector<std::string>{"http://x/cache/../secret.txt", "/cache/..", "//cache/../../secret.txt",
                                    "/cache/%2e%2e", "/staticx/%2e%2e/%2e%2e/%2e%2e/secret.txt"}) {
    EXPECT_EQ(Get(*prog_, target).find("TOPSECRET"), std::string::npos) << target;
    tried++;
  }
  EXPECT_TRUE(prog_->Running()) << prog_->Err();
  std::printf("pathsafety: %d read targets tried\n", tried);
}

TEST_F(PathSafety, DropDeleteAndUploadNamesStayInTheDropFolder) {
  auto outside_before = Snapshot(dir_ / "home");
  // deletion by id: only bare names of the drop folder
  std::string abs = secret_.string();
  const std::vector<std::string> ids = {"../secret.txt", "..%2fsecret.txt", "%2e%2e%2fsecret.txt", "..", ".", "",
                                        abs, "%2f" + abs.substr(1), "dir-out/secret.txt", "dir-out%2fsecret.txt",
                                        "x%00/../../secret.txt", "..%5csecret.txt", "link-out"};
  for (const auto& id : ids) {
    std::string reply =
        Send(*prog_, "DELETE /api/tool/air_delete?id=" + id + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(reply.find("HTTP/1.1"), std::string::npos) << id;
    EXPECT_TRUE(fs::exists(secret_)) << "deleted through id " << id;
  }
  // "link-out" is a name in the drop folder: the link may go, its target stays
  EXPECT_EQ(testkit::ReadFile(secret_), "TOPSECRET");
  EXPECT_TRUE(fs::exists(dir_ / "home" / "muro23" / "staticfs" / "inside.txt"));

  // uploads: whatever the client calls its file, it lands in the drop folder
  auto app_before = Snapshot(prog_->AppDir());
  const std::vector<std::string> names = {"../../secret.txt", "../../../../../../tmp/evil.txt", abs, "..\\..\\secret.txt",
                                          "a/../../secret.txt", "..", ".", "/", "dir-out/secret.txt",
                                          std::string("inside.txt\0../../x", 18), std::string("zaru.log.log\0", 13)};
  for (const auto& name : names) {
    std::string body = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                       "\"\r\nContent-Type: text/plain\r\n\r\nOVERWRITTEN\r\n--B--\r\n";
    std::string reply = Send(*prog_, "POST /api/tool/air_upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                                     "boundary=B\r\nContent-Length: " + std::to_string(body.size()) +
                                         "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_NE(reply.find("HTTP/1.1"), std::string::npos);
    EXPECT_EQ(testkit::ReadFile(secret_), "TOPSECRET") << "written through " << name;
  }
  // files of the folder that were there before are untouched (the log only grows);
  // every new one is a fresh drop file
  for (auto& [path, content] : app_before) {
    std::string now = fs::is_symlink(path) ? "-> " + fs::read_symlink(path).string() : testkit::ReadFile(path);
    if (fs::path(path).extension() == ".log") EXPECT_EQ(now.compare(0, content.size(), content), 0) << path;
    else EXPECT_EQ(now, content) << "an upload replaced " << path;
  }
  for (auto& e : fs::directory_iterator(prog_->AppDir()))
    if (!app_before.count(e.path().string()))
      EXPECT_NE(e.path().filename().string().find(drop_endpoints::kDropMarker), std::string::npos) << e.path();
  EXPECT_EQ(testkit::ReadFile(prog_->AppDir() / "inside.txt"), "INSIDE-CACHE");
  EXPECT_EQ(Snapshot(dir_ / "home"), outside_before);
  EXPECT_FALSE(fs::exists("/tmp/evil.txt"));
  EXPECT_TRUE(prog_->Running()) << prog_->Err();
}

// Names the program builds from client file names, checked directly.
TEST(PathNames, StoredNamesAreFreshFilesInsideTheFolder) {
  testkit::TempDir dir;
  const std::vector<std::string> names = {"../../x.png", "/etc/passwd", "..\\..\\x.png", "..", "a/..", "x.png/..",
                                          std::string("a.png\0/../../y", 14), "", ".", std::string(300, 'n') + ".png"};
  for (const auto& n : names) {
    http::FileHeader f;
    f.Filename = n;
    auto [path, err] = http::CacheFile(f, dir.str());
    if (!err) {
      EXPECT_EQ(fs::path(path).parent_path(), dir.path()) << n;
      EXPECT_TRUE(fs::exists(path)) << n;
    }
    std::string drop = drop_endpoints::DropFileName(n, 1);
    EXPECT_EQ(drop.find('/'), std::string::npos) << n;
    EXPECT_EQ(drop.find('\0'), std::string::npos) << "a NUL would cut the name short: " << n;
  }
  for (const std::string& id : std::vector<std::string>{"..", ".", "", "a/b", "../x", std::string("x\0y", 3)})
    EXPECT_FALSE(drop_endpoints::IsBareName(id)) << id;
  EXPECT_TRUE(drop_endpoints::IsBareName("photo__vtf__1.png"));
}

}  // namespace

namespace {

// Diagnostics answer this machine only. Other addresses are made inside a
// network namespace of the test's own, where the program listens on every
// address: 10.231.0.1 is an address of an interface there (this machine's
// "LAN" address), while 10.232.0.0/24 is only routed locally, so a client
// there stands for another machine.
TEST(Debug, AnswersThisMachineOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  testkit::TempDir dir;
  robustness::ProgramOptions opts;
  opts.host = "0.0.0.0";
  opts.wrapper = {"unshare", "-n", "sh", "-c",
                  "ip link set lo up && ip addr add 10.231.0.1/32 dev lo && ip route add local 10.232.0.0/24 dev lo && "
                  "exec \"$@\"",
                  "sh"};
  robustness::Program prog(dir.path(), opts);
  auto code = [&](const std::string& from, const std::string& url) {
    auto r = testkit::RunProgram({"/usr/bin/nsenter", "--net=/proc/" + std::to_string(prog.pid()) + "/ns/net", "/usr/bin/curl", "-s",
                                  "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "--interface", from, url},
                                 {}, 60);
    return r.out;
  };
  std::string port = std::to_string(prog.port());
  bool up = robustness::Eventually([&] { return !prog.Running() || code("127.0.0.1", "http://127.0.0.1:" + port + "/debug/") != "000"; }, 120);
  if (!up || !prog.Running()) GTEST_SKIP() << "no private network namespace here: " << prog.Err();
  EXPECT_NE(code("127.0.0.1", "http://127.0.0.1:" + port + "/debug/"), "403");
  for (const std::string& path : {std::string("/debug/"), std::string("/debug/pprof/"), std::string("/debug/vars")}) {
    EXPECT_EQ(code("10.232.0.5", "http://10.231.0.1:" + port + path), "403") << path;
    EXPECT_EQ(code("10.231.0.1", "http://10.231.0.1:" + port + path), "200") << "this machine by its own address: " << path;
  }
  // the other machine may still use the rest of the program
  EXPECT_EQ(code("10.232.0.5", "http://10.231.0.1:" + port + "/favicon.ico"), "200");
}

}  // namespace
