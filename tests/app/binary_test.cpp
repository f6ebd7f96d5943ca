// The staged program, started with temporary XDG directories and no window.
#include <gtest/gtest.h>
#include <lmdb.h>
#include <signal.h>

#include <httplib.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "child.h"
#include "core/store/db.h"
#include "testkit/testkit.h"

namespace apptest {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary tree and port. The programs started within one test share them,
// so a test can plant files before a run, set a second instance against the first, or restart on
// the same store.
class BinaryTest : public ::testing::Test {
 protected:
  fs::path cfg() const { return t_ / "config"; }
  fs::path cache() const { return t_ / "cache"; }
  fs::path appdir() const { return cache() / "com.tessin.zaru"; }
  std::string settings() const { return (cfg() / "com.tessin.zaru" / "config.toml").string(); }

  // Points configuration, cache and home into t_, so a run does not touch the user's own folders.
  // The bus path names a socket that no test creates, and the empty display variables hide a
  // desktop session the tests may be run from.
  std::vector<std::string> Env() const {
    return {"XDG_CONFIG_HOME=" + cfg().string(),
            "XDG_CACHE_HOME=" + cache().string(),
            "HOME=" + (t_ / "home").string(),
            "ZARU_HEADLESS=1",
            "APP_WEB_API_HOST=127.0.0.1:" + std::to_string(port_),
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (t_ / "no-bus").string(),
            "DISPLAY=",
            "WAYLAND_DISPLAY="};
  }
  // For starts that are expected to end by themselves: it returns status and output together. Use
  // Start for a program that has to be signalled while it runs.
  testkit::RunResult Run(const std::vector<std::string>& args, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> argv = {testkit::ZaruBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = Env();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return testkit::RunProgram(argv, env, 120);
  }
  std::unique_ptr<Child> Start(const std::vector<std::string>& args = {}, const std::string& name = "a",
                               std::vector<std::string> extra_env = {}) {
    // Child creates child.out and child.err in this folder and truncates them, so two instances of
    // one test need different names to keep their output apart.
    fs::create_directories(t_ / name);
    std::vector<std::string> argv = {testkit::ZaruBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = Env();
    // Appended last because Child applies the entries in order with putenv: an extra
    // "ZARU_HEADLESS=" replaces the "ZARU_HEADLESS=1" from Env.
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return std::make_unique<Child>(argv, env, t_ / name);
  }

  testkit::TempDir t_;
  // Picked once per fixture, so instances of one test get the same port unless a case overrides
  // it; the test of a taken port relies on this.
  int port_ = FreePort();
};

// "Run" has begun once the keep-awake attempt has been reported.
constexpr const char* kRunning = "failed to acquire release============================\n";

// A bad option ends with 2 and a help request with 0, both with the usage text on standard error.
// The folders must still be missing after each run, which shows that the options are parsed before
// the store or the log is opened.
TEST_F(BinaryTest, OptionsAreHandledBeforeAnyDirectoryIsTouched) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  } cases[] = {
      {{"-port=8080"}, 2, "flag provided but not defined: -port"},
      {{"--web-api-host", "1.2.3.4"}, 2, "flag provided but not defined: -web-api-host"},
      {{"-debug=yes"}, 2, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-h"}, 0, "Usage of " + testkit::ZaruBinary() + ":"},
      {{"-help"}, 0, "Usage of " + testkit::ZaruBinary() + ":"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << label;
    // Compares the first line only. Without a newline, find gives npos and substr takes the whole
    // text, so the check still works.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line) << label;
    EXPECT_NE(r.err.find("  -debug\n    \tturn on debug\n"), std::string::npos) << label << r.err;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_FALSE(fs::exists(cfg())) << label;
    EXPECT_FALSE(fs::exists(cache())) << label;
  }
}

TEST_F(BinaryTest, AHeadlessRunStartsCleanAndShutsDownOnSigterm) {
  // Leftovers of an earlier run, planted before the start: a nested folder, a dropped file and an
  // old log. The start has to remove the first two and begin the log anew.
  fs::create_directories(appdir() / "old-dir" / "nested");
  testkit::WriteFile(appdir() / "old-dir" / "nested" / "f.png", "x");
  testkit::WriteFile(appdir() / "x__vtf__.zip", "x");
  testkit::WriteFile(appdir() / "zaru.log.log", "{\"msg\":\"previous run\"}\n");

  auto child = Start({"--debug"});
  ASSERT_TRUE(child->WaitOutput(kRunning)) << child->Out() << child->Err();
  // No model path is stored in this test; that is reported on standard output but does not end the
  // program.
  EXPECT_NE(child->Out().find("加载LLM发生异常：模型文件路径为空，请前往配置页面进行配置 \n"), std::string::npos)
      << child->Out();
  EXPECT_TRUE(fs::exists(store::DB::StoreFile(settings())));
  EXPECT_FALSE(fs::exists(appdir() / "old-dir"));
  EXPECT_FALSE(fs::exists(appdir() / "x__vtf__.zip"));
  std::string log = testkit::ReadFile(appdir() / "zaru.log.log");
  EXPECT_EQ(log.find("previous run"), std::string::npos) << log;
  EXPECT_NE(log.find("\"level\":\"WARN\",\"msg\":\"keep-awake lock unavailable\""), std::string::npos) << log;

  // The web interface answers on the configured loopback address.
  httplib::Client http("127.0.0.1", port_);
  http.set_connection_timeout(2);
  int status = 0;
  // kRunning does not prove that the server already listens, so the request is repeated: up to 300
  // tries with 100 ms between them, about 30 seconds of pauses. The first HTTP answer ends the
  // loop, whatever its status.
  for (int i = 0; i < 300 && status == 0; ++i) {
    if (auto res = http.Get("/index.html")) status = res->status;
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 200);

  child->Signal(SIGTERM);
  // Child::Wait would give -15 if SIGTERM had simply killed the program, so 0 shows that it caught
  // the signal and shut down by itself.
  EXPECT_EQ(child->Wait(60), 0) << child->Err();
  EXPECT_NE(child->Out().find("========CLOSE APP=========\n"), std::string::npos) << child->Out();
}

TEST_F(BinaryTest, WithoutADisplayTheWebOnlyInterfaceRuns) {
  // The empty ZARU_HEADLESS undoes the 1 from Env. As both display variables are empty too, the
  // missing display alone has to lead to the web-only interface.
  auto child = Start({"-debug=true"}, "a", {"ZARU_HEADLESS="});
  ASSERT_TRUE(child->WaitOutput(kRunning)) << child->Out() << child->Err();
  EXPECT_TRUE(child->WaitOutput("/api/ai/chat_stream"));  // the web interface's route list
  child->Signal(SIGINT);
  EXPECT_EQ(child->Wait(60), 0) << child->Err();
}

// Writes `value` under `key` into the store, as another writer would.
void PutRaw(const std::string& file, const char* key, const std::string& value) {
  MDB_env* env;
  mdb_env_create(&env);
  // LMDB needs this limit before mdb_env_open, or the named database store::kBucket could not be
  // opened.
  mdb_env_set_maxdbs(env, 4);
  // MDB_NOSUBDIR makes the path the data file itself instead of a folder. A failed ASSERT returns
  // from this helper only, so the calling test would go on.
  ASSERT_EQ(mdb_env_open(env, file.c_str(), MDB_NOSUBDIR, 0666), 0);
  MDB_txn* txn;
  mdb_txn_begin(env, nullptr, 0, &txn);
  MDB_dbi dbi;
  mdb_dbi_open(txn, store::kBucket, MDB_CREATE, &dbi);
  // The key is stored without its terminating zero. MDB_val has no const pointer, hence the casts;
  // mdb_put only reads through them.
  MDB_val k{strlen(key), const_cast<char*>(key)}, v{value.size(), const_cast<char*>(value.data())};
  mdb_put(txn, dbi, &k, &v, 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

// The cases share one temporary tree and run in order, so what one leaves behind must not fail the
// next for the wrong reason.
TEST_F(BinaryTest, StartUpFailuresEndWithStatusOne) {
  const std::string stamp = R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  {
    SCOPED_TRACE("config.toml is a file");
    fs::create_directories(cfg() / "com.tessin.zaru");
    testkit::WriteFile(settings(), "[x]\n");
    auto r = Run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_search(r.err, std::regex(stamp + "Error: config: newDB: open database: .*Not a directory\n")))
        << r.err;
    EXPECT_FALSE(fs::exists(appdir()));  // the store is opened first
    // The store cannot be opened while a plain file has this name, and the next case needs a
    // working store.
    fs::remove(settings());
  }
  {
    SCOPED_TRACE("undecodable stored value");
    std::unique_ptr<store::DB> db;
    ASSERT_FALSE(store::NewDB(settings(), &db));
    // LMDB must not have the same file open twice in one process, so this handle is closed before
    // PutRaw opens its own.
    db->Close();
    PutRaw(store::DB::StoreFile(settings()), store::kModelKey, "\x10 not a record");
    auto r = Run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_search(r.err, std::regex(stamp + R"(Error: config: newDB: decode stored record "MF": record: )")))
        << r.err;
  }
  {
    SCOPED_TRACE("no configuration directory");
    // Both have to be empty, since either one is enough to find the configuration directory.
    auto r = Run({}, {"XDG_CONFIG_HOME=", "HOME="});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: config: can't get user config dir - neither $XDG_CONFIG_HOME nor $HOME are defined\n"),
              std::string::npos)
        << r.err;
  }
  {
    SCOPED_TRACE("unusable cache directory");
    // Removes the undecodable record; it would end the run before the cache directory is tried.
    fs::remove_all(cfg());
    testkit::WriteFile(t_ / "plain-file", "");
    // A plain file takes the place of the cache directory, so creating a folder below it fails.
    auto r = Run({}, {"XDG_CACHE_HOME=" + (t_ / "plain-file").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: 警告: 初始化缓存目录失败: mkdir "), std::string::npos) << r.err;
  }
}

TEST_F(BinaryTest, ASecondInstanceIsRefusedAndLeavesTheFirstAlone) {
  auto first = Start();
  ASSERT_TRUE(first->WaitOutput(kRunning)) << first->Err();
  // The name has the same __vtf__ mark as the file that a start removes in the headless test. If
  // it survives, the refused instance did not get as far as the clean-up.
  testkit::WriteFile(appdir() / "upload__vtf__.txt", "in use");

  auto second = Run({});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Error: config: newDB: open database: the store is in use by another running instance"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(testkit::ReadFile(appdir() / "upload__vtf__.txt"), "in use");
  EXPECT_TRUE(fs::exists(appdir() / "zaru.log.log"));
  // With 0 seconds Wait polls once; an empty result means that the first instance still runs.
  EXPECT_FALSE(first->Wait(0));

  first->Signal(SIGINT);
  EXPECT_EQ(first->Wait(60), 0);
  // Once the first has gone, the next start gets the store.
  auto third = Start({}, "c");
  EXPECT_TRUE(third->WaitOutput(kRunning)) << third->Err();
  third->Signal(SIGTERM);
  EXPECT_EQ(third->Wait(60), 0);
}

// Start-up faults that must not look like success: each run exits 1 with its
// error and leaves the running instance's folder and log alone.
TEST_F(BinaryTest, AStartThatCannotServeOrLockEndsWithStatusOne) {
  auto first = Start();
  ASSERT_TRUE(first->WaitOutput(kRunning)) << first->Err();
  testkit::WriteFile(appdir() / "upload__vtf__.txt", "in use");
  // Each case leaves one thing to clash over. The first has its own configuration and cache
  // folders but keeps the port from Env; the second has its own configuration folder and a free
  // port but keeps the cache folder.
  struct {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> errors;  // each in standard error
  } cases[] = {
      {"the port is taken (by the first instance)",
       {"XDG_CONFIG_HOME=" + (t_ / "config2").string(), "XDG_CACHE_HOME=" + (t_ / "cache2").string()},
       {"HTTP server error: ", "Error: web: the HTTP server stopped"}},
      {"another configuration folder, the same cache folder",
       {"XDG_CONFIG_HOME=" + (t_ / "config3").string(),
        "APP_WEB_API_HOST=127.0.0.1:" + std::to_string(FreePort())},
       {"Error: 警告: 初始化缓存目录失败: the application folder " + appdir().string() +
        " is in use by another running instance"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run({}, c.env);
    EXPECT_EQ(r.status, 1) << r.err;
    for (auto& e : c.errors) EXPECT_NE(r.err.find(e), std::string::npos) << r.err;
    EXPECT_EQ(testkit::ReadFile(appdir() / "upload__vtf__.txt"), "in use");
    // A start that succeeds replaces the log, so text still in it shows that the failed run did
    // not empty it.
    EXPECT_NE(testkit::ReadFile(appdir() / "zaru.log.log"), "");
    EXPECT_FALSE(first->Wait(0));
  }
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(60), 0) << first->Err();
}

TEST_F(BinaryTest, TheStoredModelPathIsReadAtStart) {
  std::unique_ptr<store::DB> db;
  ASSERT_FALSE(store::NewDB(settings(), &db));
  const std::string model = (t_ / "models" / "missing.gguf").string();
  // An Error tests true when it holds a fault, so ASSERT_FALSE demands success.
  ASSERT_FALSE(db->NoteModel({model, "", ""}));
  // A store held by another process is refused, so it has to be given up before the program
  // starts.
  db->Close();

  auto child = Start();
  ASSERT_TRUE(child->WaitOutput(kRunning)) << child->Err();
  // The model file was not created, so loading fails inside ai.New() and not with the message for
  // an empty path. The program keeps running all the same.
  EXPECT_NE(child->Out().find("加载LLM发生异常： ai.New() : "), std::string::npos) << child->Out();
  EXPECT_NE(testkit::ReadFile(appdir() / "zaru.log.log").find(R"x("level":"ERROR","msg":"ai.New()")x"),
            std::string::npos);
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(60), 0);
}

}  // namespace
}  // namespace apptest
