// The Debian package of this build (written by the packaging_build fixture):
// what it holds and depends on, the program run from the package extracted
// into a private root, the CPU backend it picks, and its user service file.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "models/test_models.h"
#include "robustness/kit/program.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const fs::path kPackageDir = fs::path(ZARU_BINARY_DIR) / "package-test";  // where the build fixture puts it

// Stops the test as skipped when the fixture could not build a package for
// lack of tools; fails it when the tools are there but no package is.
#define NEED_PACKAGE(deb)                                                                   \
  std::string deb = PackagePath();                                                          \
  if (deb.empty()) {                                                                        \
    if (!fs::exists("/usr/bin/dpkg-deb") || !fs::exists("/usr/bin/dpkg-shlibdeps"))         \
      GTEST_SKIP() << "dpkg-dev is not installed (scripts/install-packages.sh installs it)"; \
    FAIL() << "no package in " << kPackageDir << "; see its cpack.log";                     \
  }

std::string PackagePath() {
  std::error_code ec;
  for (auto it = fs::directory_iterator(kPackageDir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".deb" && it->path().filename().string().starts_with("zaru_"))
      return it->path().string();
  return "";
}

std::string Cmd(const std::vector<std::string>& argv, int* status = nullptr) {
  testkit::RunResult r = testkit::RunProgram(argv, {}, 300);
  if (status) *status = r.status;
  EXPECT_TRUE(status || r.status == 0) << argv[0] << " " << argv[1] << ": " << r.err;
  return r.out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Package names in a Depends field ("a (>= 1), b | c" gives a, b, c).
std::set<std::string> DependNames(const std::string& field) {
  std::set<std::string> out;
  std::string name;
  bool in_version = false;
  for (char c : field + ",") {
    if (c == '(') in_version = true;
    if (c == ')') in_version = false;
    if (in_version || c == ')') continue;
    if (c == ',' || c == '|' || c == ' ' || c == '\n') {
      if (!name.empty()) out.insert(name);
      name.clear();
    } else {
      name.push_back(c);
    }
  }
  return out;
}

// The body of a raw HTTP/1.1 reply, chunked or not.
std::string Body(const std::string& reply) {
  size_t at = reply.find("\r\n\r\n");
  if (at == std::string::npos) return "";
  std::string head = reply.substr(0, at), rest = reply.substr(at + 4), body;
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  if (head.find("transfer-encoding: chunked") == std::string::npos) return rest;
  for (size_t pos = 0;;) {
    size_t eol = rest.find("\r\n", pos);
    if (eol == std::string::npos) return body;
    size_t size = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) return body;
    body += rest.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
}

std::set<std::string> CpuFlags() {
  std::ifstream in("/proc/cpuinfo");
  std::set<std::string> flags;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("flags")) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;) flags.insert(w);
    break;
  }
  return flags;
}

TEST(Package, HoldsTheProgramItsLibrariesAndDesktopFiles) {
  NEED_PACKAGE(deb);
  std::string arch = Lines(Cmd({"/usr/bin/dpkg", "--print-architecture"})).at(0);
  std::string version = Lines(Cmd({"/usr/bin/dpkg-deb", "-f", deb, "Version"})).at(0);
  EXPECT_EQ(version, ZARU_VERSION);
  EXPECT_EQ(fs::path(deb).filename().string(), "zaru_" + version + "_" + arch + ".deb");
  EXPECT_EQ(Lines(Cmd({"/usr/bin/dpkg-deb", "-f", deb, "Package"})).at(0), "zaru");

  std::map<std::string, std::string> entries;  // path -> mode
  for (const std::string& line : Lines(Cmd({"/usr/bin/dpkg-deb", "-c", deb}))) {
    size_t at = line.find(" ./");
    ASSERT_NE(at, std::string::npos) << line;
    std::string path = line.substr(at + 2);
    if (size_t arrow = path.find(" -> "); arrow != std::string::npos) path.resize(arrow);
    entries[path] = line.substr(0, 10);
  }
  const char* wanted[] = {
      "/usr/bin/zaru",
      "/usr/lib/zaru/llamacpp/libllama.so.0",
      "/usr/lib/zaru/llamacpp/libmtmd.so.0",
      "/usr/lib/zaru/llamacpp/libggml.so.0",
      "/usr/lib/zaru/llamacpp/libggml-base.so.0",
      // the CPU backend for any x86-64 processor, and the AVX2 one
      "/usr/lib/zaru/llamacpp/libggml-cpu-x64.so",
      "/usr/lib/zaru/llamacpp/libggml-cpu-haswell.so",
      "/usr/lib/zaru/llamacpp/libggml-rpc.so",
      "/usr/lib/zaru/llamacpp/rpc-server",
      "/usr/lib/zaru/whisper/libwhisper.so",
      "/usr/lib/zaru/pdfium/libpdfium.so",
      "/usr/share/applications/zaru.desktop",
      "/usr/share/icons/hicolor/scalable/apps/zaru.svg",
      "/usr/share/man/man1/zaru.1.gz",
      "/usr/lib/systemd/user/zaru.service",
      "/usr/share/doc/zaru/copyright",
      "/usr/share/doc/zaru/changelog.gz",
  };
  for (const char* path : wanted) EXPECT_TRUE(entries.count(path)) << path << " missing from " << deb;
  for (const char* program : {"/usr/bin/zaru", "/usr/lib/zaru/llamacpp/rpc-server"})
    EXPECT_EQ(entries[program], "-rwxr-xr-x") << program;
  // only what runs: no headers, CMake files or build-tree paths
  for (const auto& [path, mode] : entries) {
    EXPECT_FALSE(path.starts_with("/usr/include") || path.find("/cmake/") != std::string::npos ||
                 path.find("pkgconfig") != std::string::npos || path.find("stage") != std::string::npos)
        << path;
  }
}

TEST(Package, DependsOnTheLibrariesAndProgramsItUses) {
  NEED_PACKAGE(deb);
  std::string field = Cmd({"/usr/bin/dpkg-deb", "-f", deb, "Depends"});
  std::set<std::string> names = DependNames(field);
  // found by dpkg-shlibdeps in the program and our libraries
  for (const char* lib : {"libwebkit2gtk-4.1-0", "libgtk-3-0", "liblmdb0", "libarchive13", "libopencc1.1", "libheif1",
                          "libgomp1", "libc6", "libstdc++6"})
    EXPECT_TRUE(names.count(lib)) << lib << " not in Depends: " << field;
  // listed by hand: programs and fonts the program drives
  for (const char* pkg : {"ffmpeg", "espeak-ng", "inkscape", "fonts-noto-cjk", "fonts-noto-color-emoji"})
    EXPECT_TRUE(names.count(pkg)) << pkg << " not in Depends: " << field;
  // our own libraries come with the package, never from another one
  for (const std::string& n : names)
    EXPECT_TRUE(n.find("llama") == std::string::npos && n.find("ggml") == std::string::npos &&
                n.find("whisper") == std::string::npos && n.find("pdfium") == std::string::npos)
        << n;
}

// The package extracted into a private root, as dpkg would lay it out.
class Extracted : public ::testing::Test {
 protected:
  void SetUp() override {
    deb_ = PackagePath();
    if (deb_.empty()) return;
    root_ = dir_ / "root";
    fs::create_directories(root_);
    Cmd({"/usr/bin/dpkg-deb", "-x", deb_, root_.string()});
  }
  testkit::TempDir dir_;
  std::string deb_;
  fs::path root_;
};

// The CPU variants the package carries, with the processor flags each needs.
const std::map<std::string, std::vector<std::string>> kVariantNeeds = {
    {"x64", {}},
    {"sandybridge", {"sse4_2", "avx"}},
    {"haswell", {"avx2", "fma", "f16c", "bmi2"}},
    {"alderlake", {"avx2", "fma", "avx_vnni"}},
    {"skylakex", {"avx2", "avx512f"}},
    {"icelake", {"avx512f", "avx512vbmi", "avx512_vnni"}},
    {"zen4", {"avx512f", "avx512vbmi", "avx512_vnni", "avx512_bf16"}},
};

TEST_F(Extracted, RunsFromItsRootPicksACpuVariantAndStopsOnSigterm) {
  NEED_PACKAGE(deb);
  fs::path program = root_ / "usr/bin/zaru";
  robustness::ProgramOptions opts;
  opts.model = testmodels::Never();
  // as started by systemd with standard error on the journal
  opts.env = {"JOURNAL_STREAM=8:4242"};
  // The packaged program with no library path from the test's environment;
  // the kit's own binary path arrives as $1 and is ignored.
  opts.wrapper = {"/bin/sh", "-c", "unset LD_LIBRARY_PATH; exec \"$0\"", program.string()};
  fs::create_directories(dir_ / "run");
  robustness::Program p(dir_ / "run", opts);
  ASSERT_TRUE(p.WaitReady()) << p.Err();

  std::string page;
  int fd = robustness::SendRequest("127.0.0.1", p.port(), "GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(robustness::ReadAll(fd, &page, 30));
  ::close(fd);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page.substr(0, 200);
  EXPECT_NE(page.find("<html"), std::string::npos);

  std::string chat;
  fd = robustness::SendRequest(
      "127.0.0.1", p.port(),
      robustness::JsonPost("/v1/chat/completions",
                           R"({"messages":[{"role":"user","content":"Say hello"}],"max_tokens":6,"temperature":0})"));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(robustness::ReadAll(fd, &chat, 120));
  ::close(fd);
  ASSERT_TRUE(chat.starts_with("HTTP/1.1 200")) << chat;
  Json answer = Json::parse(Body(chat));
  EXPECT_EQ(answer["choices"][0]["finish_reason"], "length") << answer;
  EXPECT_EQ(answer["usage"]["completion_tokens"], 6) << answer;
  EXPECT_FALSE(answer["choices"][0]["message"]["content"].get<std::string>().empty());

  // every native library in the process comes from the extracted root
  std::string maps = testkit::ReadFile("/proc/" + std::to_string(p.pid()) + "/maps");
  std::set<std::string> ours;
  for (const std::string& line : Lines(maps)) {
    size_t at = line.find('/');
    if (at == std::string::npos) continue;
    std::string path = line.substr(at);
    for (const char* lib : {"libllama", "libggml", "libmtmd", "libwhisper", "libpdfium"})
      if (fs::path(path).filename().string().starts_with(lib)) ours.insert(path);
  }
  EXPECT_TRUE(ours.count((root_ / "usr/lib/zaru/llamacpp/libllama.so.0.4.0").string())) << maps;
  for (const std::string& path : ours) EXPECT_TRUE(path.starts_with(root_.string())) << path;

  // The loader names the CPU variant it chose; the processor must have what
  // the variant needs, and one with AVX2 must not get an older variant.
  std::string err = p.Err();
  const std::string said = "loaded CPU backend from ";
  size_t at = err.find(said);
  ASSERT_NE(at, std::string::npos) << err;
  fs::path chosen = err.substr(at + said.size(), err.find('\n', at) - at - said.size());
  EXPECT_EQ(chosen.parent_path(), root_ / "usr/lib/zaru/llamacpp");
  std::string name = chosen.filename().string();
  ASSERT_TRUE(name.starts_with("libggml-cpu-") && name.ends_with(".so")) << name;
  std::string variant = name.substr(12, name.size() - 15);
  ASSERT_TRUE(kVariantNeeds.count(variant)) << variant;
  std::set<std::string> flags = CpuFlags();
  for (const std::string& need : kVariantNeeds.at(variant)) EXPECT_TRUE(flags.count(need)) << variant << " needs " << need;
  if (flags.count("avx2") && flags.count("fma")) EXPECT_NE(variant, "x64");
  if (flags.count("avx2") && flags.count("fma")) EXPECT_NE(variant, "sandybridge");
  EXPECT_TRUE(ours.count(chosen.string())) << "chosen variant not mapped: " << chosen;

  // SIGTERM ends it cleanly within the unit's stop time-out (30 s)
  p.Kill(SIGTERM);
  EXPECT_EQ(p.Wait(30), 0) << p.Err();
  // the journal (standard error) got every record of the log file
  std::vector<std::string> records = Lines(testkit::ReadFile(p.AppDir() / "zaru.log.log"));
  ASSERT_FALSE(records.empty());
  err = p.Err();
  for (const std::string& r : records) EXPECT_NE(err.find(r), std::string::npos) << "not on standard error: " << r;
}

// llama.cpp's rpc-server from the package listens on loopback with the
// backends beside it (bounded wait for its port, then SIGTERM).
TEST_F(Extracted, RpcServerListensWithTheBackendsBesideIt) {
  NEED_PACKAGE(deb);
  fs::path server = root_ / "usr/lib/zaru/llamacpp/rpc-server";
  std::string port = std::to_string(testkit::FreePort());
  std::string script = "unset LD_LIBRARY_PATH; \"$0\" -H 127.0.0.1 -p " + port + " & pid=$!; up=no; " +
                       "for i in $(seq 200); do if (exec 3<>/dev/tcp/127.0.0.1/" + port +
                       ") 2>/dev/null; then up=yes; break; fi; sleep 0.05; done; " +
                       "kill $pid; wait $pid; echo \"listening=$up\"";
  testkit::RunResult r = testkit::RunProgram({"/bin/bash", "-c", script, server.string()}, {}, 60);
  EXPECT_NE(r.out.find("listening=yes"), std::string::npos) << r.out << r.err;
  const std::string dir = (root_ / "usr/lib/zaru/llamacpp").string();
  EXPECT_NE(r.err.find("loaded RPC backend from " + dir + "/libggml-rpc.so"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("loaded CPU backend from " + dir + "/libggml-cpu-"), std::string::npos) << r.err;
}

TEST_F(Extracted, UserServiceRunsTheHeadlessServerAndPassesSystemdVerify) {
  NEED_PACKAGE(deb);
  std::string unit = testkit::ReadFile(root_ / "usr/lib/systemd/user/zaru.service");
  EXPECT_NE(unit.find("\nExecStart=/usr/bin/zaru\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nEnvironment=ZARU_HEADLESS=1\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nStandardError=journal\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nTimeoutStopSec=30\n"), std::string::npos) << unit;
  // installed, not enabled: the package runs nothing at installation
  fs::path control = dir_ / "control";
  Cmd({"/usr/bin/dpkg-deb", "-e", deb_, control.string()});
  EXPECT_FALSE(fs::exists(control / "postinst"));

  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
  // systemd checks that ExecStart names an executable: point it at the
  // extracted program. Any remark (unknown key, bad value) counts as a fault.
  std::string copy = unit;
  copy.replace(copy.find("=/usr/bin/zaru"), 14, "=" + (root_ / "usr/bin/zaru").string());
  testkit::WriteFile(dir_ / "zaru.service", copy);
  fs::create_directories(dir_ / "runtime");
  fs::permissions(dir_ / "runtime", fs::perms::owner_all);
  testkit::RunResult r = testkit::RunProgram(
      {"/usr/bin/systemd-analyze", "--user", "verify", "--man=no", (dir_ / "zaru.service").string()},
      {"XDG_RUNTIME_DIR=" + (dir_ / "runtime").string()}, 120);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
}

}  // namespace
