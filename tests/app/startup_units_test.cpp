// Option parsing, directories, library paths and housekeeping, in-process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "app/dirs.h"
#include "app/flags.h"
#include "app/housekeeping.h"
#include "testkit/testkit.h"

namespace apptest {
namespace {

namespace fs = std::filesystem;

TEST(Options, ParseLikeGoFlags) {
  // status is what ParseOptions returns: -1 when the arguments parse, 0 for a help request and 2
  // for a usage error. Messages name an option with a single dash however it was typed, so
  // "--web-port" is reported as "-web-port".
  struct Case {
    std::vector<std::string> args;
    int status;
    bool debug;
    std::string first_line;  // of the message, when status >= 0
  } cases[] = {
      {{}, -1, false, ""},
      {{"-debug"}, -1, true, ""},
      {{"--debug"}, -1, true, ""},
      {{"-debug=true"}, -1, true, ""},
      {{"--debug=1"}, -1, true, ""},
      {{"-debug", "-debug=false"}, -1, false, ""},
      {{"-debug=F"}, -1, false, ""},
      {{"serve", "-nope"}, -1, false, ""},         // stops at the first non-option
      {{"--", "-nope"}, -1, false, ""},            // and after "--"
      {{"-debug", "true", "-nope"}, -1, true, ""}, // a bool option takes no separate value
      {{"-"}, -1, false, ""},
      {{"-h"}, 0, false, "Usage of zaru:"},
      {{"--help"}, 0, false, "Usage of zaru:"},
      {{"-port=8080"}, 2, false, "flag provided but not defined: -port"},
      {{"-debug", "--web-port", "1"}, 2, true, "flag provided but not defined: -web-port"},
      {{"-debug=maybe"}, 2, false, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"---debug"}, 2, false, "bad flag syntax: ---debug"},
      {{"-=x"}, 2, false, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    app::Options opt;
    std::string msg;
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(app::ParseOptions(c.args, "zaru", &opt, &msg), c.status) << label;
    // After a successful parse only the option value matters; the message is checked for help and
    // errors alone.
    if (c.status < 0) {
      EXPECT_EQ(opt.debug, c.debug) << label;
      continue;
    }
    // The first line gives the reason and the usage text has to follow somewhere in the same
    // message. If there is no line break, find returns npos and substr yields the whole message.
    EXPECT_EQ(msg.substr(0, msg.find('\n')), c.first_line) << label;
    EXPECT_NE(msg.find(app::Usage("zaru")), std::string::npos) << label;
  }
  EXPECT_EQ(app::Usage("zaru"), "Usage of zaru:\n  -debug\n    \tturn on debug\n");
}

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // Copies the old value before setenv, which may invalidate the pointer from getenv. A variable
  // that did not exist is saved as nullopt, so that it is removed again instead of being left
  // empty.
  void Set(const char* k, const std::string& v) {
    const char* old = std::getenv(k);
    saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(k, v.c_str(), 1);
  }
  ~EnvGuard() {
    // Newest first, because a name set several times is saved several times.
    // ConfigAndCacheLocations sets XDG_CONFIG_HOME three times; the oldest entry holds the value
    // from before the test and must be written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      it->second ? setenv(it->first.c_str(), it->second->c_str(), 1) : unsetenv(it->first.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Dirs, ConfigAndCacheLocations) {
  testkit::TempDir t;
  EnvGuard env;
  std::string out;
  env.Set("XDG_CONFIG_HOME", t.str() + "/cfg");
  ASSERT_FALSE(app::ConfigFile(&out));
  EXPECT_EQ(out, t.str() + "/cfg/com.tessin.zaru/config.toml");

  // With XDG_CONFIG_HOME cleared, the location falls back to .config under HOME, and the cache
  // does the same with .cache.
  env.Set("XDG_CONFIG_HOME", "");
  env.Set("HOME", t.str());
  ASSERT_FALSE(app::ConfigFile(&out));
  EXPECT_EQ(out, t.str() + "/.config/com.tessin.zaru/config.toml");
  env.Set("XDG_CACHE_HOME", "");
  ASSERT_FALSE(app::UserCacheDir(&out));
  EXPECT_EQ(out, t.str() + "/.cache");

  // XDG_CONFIG_HOME is still cleared from above, so now neither source is left.
  env.Set("HOME", "");
  EXPECT_EQ(app::ConfigFile(&out).message(),
            "can't get user config dir - neither $XDG_CONFIG_HOME nor $HOME are defined");
  // A relative path gets an error of its own and is not resolved against the working directory.
  env.Set("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(app::ConfigFile(&out).message(), "can't get user config dir - path in $XDG_CONFIG_HOME is relative");
}

TEST(Dirs, TheApplicationDirectoryIsCreatedAndEmptied) {
  testkit::TempDir t;
  EnvGuard env;
  // Neither a nor b exists yet, so the parent directories have to be created as well.
  env.Set("XDG_CACHE_HOME", t.str() + "/a/b");
  std::string dir;
  ASSERT_FALSE(app::InitAndCleanCacheDir(&dir));
  EXPECT_EQ(dir, t.str() + "/a/b/com.tessin.zaru");
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The masks leave only the write bits of group and others (0022). A stricter umask passes, since
  // 0700 leaves 0, while 0775 leaves 0020 and fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);

  fs::create_directories(dir + "/sub/deeper");
  testkit::WriteFile(dir + "/sub/deeper/f", "x");
  testkit::WriteFile(dir + "/old__vtf__.zip", "x");
  fs::create_symlink("/etc", dir + "/link");  // removed as a link, never followed
  ASSERT_FALSE(app::InitAndCleanCacheDir(&dir));
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(fs::exists("/etc/hostname") || fs::exists("/etc/passwd"));

  testkit::WriteFile(t.str() + "/file", "x");
  // A regular file as the parent makes mkdir fail even for root, which permission bits would not
  // stop.
  env.Set("XDG_CACHE_HOME", t.str() + "/file");
  base::Error e = app::InitAndCleanCacheDir(&dir);
  // rfind with position 0 tests for a prefix; the path and the system's error text that follow are
  // left open.
  EXPECT_EQ(e.message().rfind("警告: 初始化缓存目录失败: mkdir ", 0), 0u) << e.message();
}

TEST(Dirs, LibraryPathsFollowTheRealExecutable) {
  testkit::TempDir t;
  fs::create_directories(t / "prefix" / "bin");
  testkit::WriteFile(t / "prefix" / "bin" / "zaru", "");
  fs::create_directories(t / "elsewhere" / "bin");
  fs::create_symlink(t / "prefix" / "bin" / "zaru", t / "elsewhere" / "bin" / "zaru");
  std::string lib, speech;
  ASSERT_FALSE(app::LibPathsFor((t / "elsewhere" / "bin" / "zaru").string(), false, &lib, &speech));
  // The temporary directory may itself lie behind a symbolic link, so the expected paths start
  // from its resolved form.
  std::string real = fs::canonical(t.path()).string();
  EXPECT_EQ(lib, real + "/prefix/lib/zaru/llamacpp");
  EXPECT_EQ(speech, real + "/prefix/lib/zaru/whisper");

  // With true the libraries come from the build tree under the working directory, wherever the
  // executable is.
  ASSERT_FALSE(app::LibPathsFor("/proc/self/exe", true, &lib, &speech));
  EXPECT_EQ(lib, (fs::current_path() / "build/stage/lib/zaru/llamacpp").string());

  // A path that does not exist cannot be resolved to a real executable, so this has to be an
  // error.
  EXPECT_TRUE(app::LibPathsFor((t / "missing").string(), false, &lib, &speech));
}

// A logger writing into a file the test reads back.
struct CapturedLog {
  // The members depend on each other in this order: path is made from t, and log opens path.
  // Text() reads the file while the logger still has it open, so it sees what has been written out
  // so far.
  testkit::TempDir t;
  std::string path = (t / "log").string();
  std::shared_ptr<base::Logger> log{std::make_shared<base::Logger>(std::fopen(path.c_str(), "w"), true)};
  std::string Text() { return testkit::ReadFile(path); }
};

// Sets the file's times to age seconds before now. The nanoseconds are zero, so a file can look up
// to a second older than asked: 899 s may become 899.9 s. The entries of the test below therefore
// keep a whole second away from the limit on either side.
void Age(const fs::path& p, std::chrono::system_clock::time_point now, std::chrono::seconds age) {
  auto t = std::chrono::system_clock::to_time_t(now - age);
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(Housekeeping, RemovesOnlyExpiredDropFiles) {
  testkit::TempDir dir;
  CapturedLog log;
  auto now = std::chrono::system_clock::now();
  using std::chrono::seconds;
  // To be removed, an entry must carry the __vtf__ marker, be past the age limit and not be a
  // directory. The three survivors each miss one condition: the first is too young, the plain file
  // has no marker, the last is a directory. The other two meet all of them, which gives the count
  // of 2.
  struct Entry {
    std::string name;
    seconds age;
    bool is_dir;
    bool survives;
  } entries[] = {
      {"a__vtf__young.txt", seconds(899), false, true},
      {"b__vtf__old.txt", seconds(901), false, false},
      {"c__vtf__older.bin", seconds(7200), false, false},
      {"plain-two-hours.txt", seconds(7200), false, true},
      {"d__vtf__dir", seconds(7200), true, true},
  };
  for (const auto& e : entries) {
    if (e.is_dir) fs::create_directory(dir / e.name);
    else testkit::WriteFile(dir / e.name, "x");
    // Done after the entry is created, because creating it sets its times to the present.
    Age(dir / e.name, now, e.age);
  }
  // Gets the same now that Age used, so the result does not depend on how long the test takes.
  EXPECT_EQ(app::CleanExpiredFiles(dir.str(), now, app::kDropMaxAge, *log.log), 2);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(dir / e.name), e.survives) << e.name;
  std::string text = log.Text();
  EXPECT_NE(text.find(R"("msg":"已自动删除过期文件","name":"b__vtf__old.txt")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("msg":"已自动删除过期文件","name":"c__vtf__older.bin")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("msg":"本次清理完成，共删除 2 个过期文件\n")"), std::string::npos) << text;

  // Nothing left to remove: no records at all.
  size_t before = log.Text().size();
  EXPECT_EQ(app::CleanExpiredFiles(dir.str(), now, app::kDropMaxAge, *log.log), 0);
  EXPECT_EQ(log.Text().size(), before);

  // A directory that cannot be read counts as nothing removed; the ERROR record is what tells it
  // apart from an empty one.
  EXPECT_EQ(app::CleanExpiredFiles((dir / "no-such-dir").string(), now, app::kDropMaxAge, *log.log), 0);
  EXPECT_NE(log.Text().find(R"("level":"ERROR","msg":"读取上传目录失败","error":)"), std::string::npos);
}

}  // namespace
}  // namespace apptest
