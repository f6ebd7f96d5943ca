// The settings endpoints on a real server over loopback with the real store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/store/db.h"
#include "web/http/http.h"
#include "web/http/router.h"
#include "web/http/server.h"
#include "web/middleware/middleware.h"
#include "web/settings/access.h"
#include "web/settings/routes.h"
#include "util/common/net.h"
#include "testkit/testkit.h"
#include "web/settings/settings_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using settings_test::Settings;
using settings_test::StoreApp;

TEST_F(Settings, RefusedPathsStoreNothing) {
  Start();
  std::string good = File(home / "models/a.gguf");
  std::string proj = File(outside / "mmproj.gguf");
  // Fills the store first, so the refusals below are checked against a real record and not just an
  // empty one. The projector file lies outside home, which is allowed for a typed path.
  ASSERT_EQ(Post("/api/settings/model", {{"GGUF", good}, {"MMProj", proj}})->status, 200);
  const core::ModelFile before = store->StoredModel();
  ASSERT_EQ(before.GGUF, good);

  // The folder carries the model extension, so a check of the name alone would let it through. The
  // link after it shows that the target's kind is what counts.
  fs::create_directories(home / "models/dir.gguf");
  fs::create_symlink(home / "models/dir.gguf", home / "models/link-to-dir.gguf");
  // The target is not created, so the link exists but leads nowhere and must be reported like a
  // missing file.
  fs::create_symlink(home / "models/gone.gguf", home / "models/dangling.gguf");
  // Opening a pipe for reading normally blocks until someone writes to it. Its kind therefore has
  // to be found out without such an open, or the request would hang.
  ASSERT_EQ(::mkfifo((home / "models/fifo.gguf").c_str(), 0644), 0);
  struct Case {
    json body;
    // A fragment of the message the page shows, enough to tell one cause of refusal from another.
    const char* reason;
  } cases[] = {
      {{{"GGUF", (home / "models/missing.gguf").string()}}, "文件不存在"},
      {{{"GGUF", (home / "models/dir.gguf").string()}}, "是文件夹"},
      {{{"GGUF", (home / "models/link-to-dir.gguf").string()}}, "是文件夹"},
      {{{"GGUF", (home / "models/dangling.gguf").string()}}, "文件不存在"},
      {{{"GGUF", (home / "models/fifo.gguf").string()}}, "不是普通文件"},
      {{{"GGUF", "models/a.gguf"}}, "绝对路径"},
      // One bad field refuses the whole record, the good GGUF included.
      {{{"GGUF", good}, {"WHISPER", (outside / "nope.bin").string()}}, "语音识别模型 文件不存在"},
      {{{"GGUF", 7}}, "必须是文本"},
  };
  for (const auto& c : cases) {
    auto res = Post("/api/settings/model", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << c.body;
    // Searched in the parsed text and not in the raw body, so it makes no difference whether the
    // JSON escapes non-ASCII characters.
    EXPECT_NE(json::parse(res->body)["data"].get<std::string>().find(c.reason), std::string::npos) << res->body;
    EXPECT_EQ(store->StoredModel(), before) << c.body;
  }
  // Only the VAE path is missing. The other two are good and still must not be stored, so the
  // record stays at its default.
  auto res = Post("/api/settings/diffusion", {{"MODEL", good}, {"VAE", (home / "nope").string()}, {"LLM", good}});
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(store->DiffusionFile(), core::DiffusionFile{});
  // Sent through the client itself, because the Post helper takes a JSON value and could not
  // produce a broken body.
  EXPECT_EQ(Client().Post("/api/settings/model", "{not json", "application/json")->status, 400);
  EXPECT_EQ(store->StoredModel(), before);
}

TEST_F(Settings, UnreadableFileIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Start();
  std::string f = File(home / "locked.gguf");
  // Takes the read right from the owner too. The clean-up still works, since deleting a file needs
  // rights on its folder and not on the file.
  fs::permissions(f, fs::perms::none);
  auto res = Post("/api/settings/model", {{"GGUF", f}});
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("无法读取"), std::string::npos);
  EXPECT_EQ(store->StoredModel(), core::ModelFile{});
}

TEST_F(Settings, SavedPathsReachTheStoreAndThePage) {
  Start();
  std::string gguf = File(home / "m/model.gguf");
  std::string whisper = File(outside / "ggml-model.bin");  // typed paths may lie anywhere
  // The spaces are trimmed and `~` becomes the HOME that Start has set, so " ~/m/model.gguf " is
  // stored as the full path in `gguf`. An empty projector is accepted and means none.
  auto res = Post("/api/settings/model", {{"GGUF", " ~/m/model.gguf "}, {"MMProj", ""}, {"WHISPER", whisper}});
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(store->StoredModel(), (core::ModelFile{gguf, "", whisper}));

  auto page = Client().Get("/settings.html");
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find(gguf), std::string::npos);
  EXPECT_NE(page->body.find("未能成功加载"), std::string::npos);  // stored, but not what this run loaded
  EXPECT_NE(page->body.find("v6.2.2"), std::string::npos);

  ASSERT_EQ(Post("/api/settings/diffusion", {{"MODEL", gguf}, {"VAE", whisper}, {"LLM", gguf}})->status, 200);
  EXPECT_EQ(store->DiffusionFile(), (core::DiffusionFile{gguf, whisper, gguf}));

  // Empty clears; the state then reads as "no model".
  ASSERT_EQ(Post("/api/settings/model", {{"GGUF", ""}})->status, 200);
  // The whole record is empty, although the post named only GGUF and a WHISPER path was stored
  // before: a post replaces the record, and fields left out are cleared.
  EXPECT_EQ(store->StoredModel(), core::ModelFile{});
  auto state = json::parse(Client().Get("/api/settings/state")->body)["data"];
  EXPECT_EQ(state["GGUF"], "未加载任何模型");
  EXPECT_EQ(state["MSTATUS"], "未加载");
  // The diffusion paths are a record of their own and survive the clearing of the model.
  EXPECT_EQ(state["diffusion"]["VAE"], whisper);
}

TEST_F(Settings, BrowsingStaysInsideHome) {
  Start();
  File(home / "models/b.gguf");
  // The mixed case checks that the extension is recognised whatever its letters' case.
  File(home / "models/A.SafeTensors");
  File(home / "models/w.bin");
  File(home / "models/notes.txt");
  fs::create_directories(home / "models/sub");
  fs::create_directories(home / ".cache/hf");
  File(outside / "secret.gguf");
  // Both links lie inside home but lead out of it, one to a file and one to a folder. Judging them
  // by their own location would expose what is behind them.
  fs::create_symlink(outside / "secret.gguf", home / "models/escape.gguf");
  fs::create_symlink(outside, home / "models/outdir");
  fs::create_symlink(home / "models/b.gguf", home / "models/alias.gguf");

  auto list = [&](const std::string& query) { return Client().Get("/api/settings/browse?" + query); };
  auto res = list("path=models");
  ASSERT_EQ(res->status, 200) << res->body;
  auto data = json::parse(res->body)["data"];
  EXPECT_EQ(data["path"], (home / "models").string());
  EXPECT_EQ(data["parent"], home.string());
  // Five of the eight entries in the folder are expected. notes.txt has no model extension, and
  // escape.gguf and outdir resolve to places outside home.
  std::vector<std::string> names;
  for (auto& e : data["entries"]) names.push_back(e["name"]);
  // Folders first; the link to a file inside home is listed under its resolved path.
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "A.SafeTensors", "alias.gguf", "b.gguf", "w.bin"}));
  // Entry 2 is alias.gguf: it keeps the link's name, but its path is that of b.gguf.
  EXPECT_EQ(data["entries"][2]["path"], (home / "models/b.gguf").string());

  auto top = json::parse(list("")->body)["data"];
  EXPECT_EQ(top["path"], home.string());
  // Home is the top, so an empty parent tells the page that there is no way further up.
  EXPECT_EQ(top["parent"], "");
  EXPECT_EQ(top["entries"].size(), 1u);  // models; .cache only on request
  EXPECT_EQ(json::parse(list("hidden=1")->body)["data"]["entries"].size(), 2u);

  // The ways out are plain dots, dots behind a real folder, a link given in absolute and in
  // relative form, and absolute paths. `%2F` is a slash once the query is decoded, so the check
  // has to work on the decoded text.
  const std::string escapes[] = {
      "path=..",
      "path=models/../../outside",
      "path=" + (home / "models/outdir").string(),
      "path=models/outdir",
      "path=" + outside.string(),
      "path=%2Fetc",
  };
  for (const auto& q : escapes) {
    auto r = list(q);
    EXPECT_EQ(r->status, 403) << q << " " << r->body;
    // The refusal itself must not give away the name of a file in the outside folder.
    EXPECT_EQ(r->body.find("secret"), std::string::npos) << q;
  }
  // A path that is inside home but missing gets 400, which keeps it apart from the 403 for leaving
  // home.
  EXPECT_EQ(list("path=models/nope")->status, 400);
}

TEST_F(Settings, OnlyThisMachineMayUseTheSettings) {
  Start("192.168.1.20");
  std::string gguf = File(home / "a.gguf");
  for (const char* path : {"/settings.html", "/api/settings/state", "/api/settings/browse"})
    EXPECT_EQ(Client().Get(path)->status, 403) << path;
  // The body names a real file under both GGUF and MODEL, so the model and diffusion routes each
  // find a usable field and the refusal is due to the caller's address.
  for (const char* path : {"/api/settings/model", "/api/settings/diffusion", "/api/settings/restart"})
    EXPECT_EQ(Post(path, {{"GGUF", gguf}, {"MODEL", gguf}})->status, 403) << path;
  EXPECT_EQ(store->StoredModel(), core::ModelFile{});
  EXPECT_EQ(store->DiffusionFile(), core::DiffusionFile{});
}

TEST_F(Settings, ForeignSitesInTheLocalBrowserAreRefused) {
  Start();
  std::string gguf = File(home / "a.gguf");
  // Another site's page posting here, and a site whose name was rebound to 127.0.0.1.
  EXPECT_EQ(Post("/api/settings/model", {{"GGUF", gguf}}, {{"Origin", "http://evil.example"}})->status, 403);
  EXPECT_EQ(Post("/api/settings/model", {{"GGUF", gguf}}, {{"Host", "evil.example:62026"}})->status, 403);
  EXPECT_EQ(store->StoredModel(), core::ModelFile{});
  // The client connects by number while this origin uses the name localhost: both count as the
  // program's own as long as the port is right.
  std::string own = "http://localhost:" + std::to_string(server->Port());
  EXPECT_EQ(Post("/api/settings/model", {{"GGUF", gguf}}, {{"Origin", own}})->status, 200);
}

// Pages of other ports or names on this machine may not post here either.
TEST_F(Settings, OnlyTheProgramsOwnOriginMayPost) {
  Start();
  std::string gguf = File(home / "a.gguf");
  std::string port = std::to_string(server->Port());
  // The origins fail by a wrong port, a name below localhost, the https scheme, or having no
  // address at all ("null"). The last one gives no port, which for http means 80 and not the
  // server's port.
  for (const std::string& origin : std::vector<std::string>{"http://127.0.0.1:9999", "http://evil.localhost:8080", "http://evil.localhost:" + port,
                             "https://localhost:" + port, "null", "http://localhost"}) {
    EXPECT_EQ(Post("/api/settings/model", {{"GGUF", gguf}}, {{"Origin", origin}})->status, 403) << origin;
  }
  EXPECT_EQ(store->StoredModel(), core::ModelFile{});
  EXPECT_EQ(Post("/api/settings/model", {{"GGUF", gguf}}, {{"Origin", "http://127.0.0.1:" + port}})->status, 200);
}

TEST_F(Settings, PageMayNotBeFramed) {
  Start();
  auto res = Client().Get("/settings.html");
  ASSERT_TRUE(res);
  // Two headers state the same ban, because browsers without support for frame-ancestors go by
  // X-Frame-Options.
  EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
}

// A browser on this machine that uses its LAN address is this machine.
TEST_F(Settings, ThisMachinesLanAddressCountsAsLocal) {
  std::string lan = util::GetLocalIP();
  if (lan.empty() || settings_page::IsLoopbackIP(lan)) GTEST_SKIP() << "no LAN address here";
  // The server listens on loopback only, so the LAN address is put in as the caller's. The
  // requests below write it into Host and Origin by hand to match what a browser would send.
  Start(lan);
  std::string port = std::to_string(server->Port());
  auto res = Client().Get("/api/settings/state", {{"Host", lan + ":" + port}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::string gguf = File(home / "a.gguf");
  EXPECT_EQ(Post("/api/settings/model", {{"GGUF", gguf}}, {{"Host", lan + ":" + port}, {"Origin", "http://" + lan + ":" + port}})
                ->status,
            200);
}

// The port passed in is 4000 in each row. An origin is only scheme, host and port, so a path or a
// user name makes it foreign, while the case of the host does not matter.
TEST(Access, OwnOrigins) {
  struct Case {
    const char* origin;
    bool own;
  } cases[] = {{"http://localhost:4000", true},       {"http://LOCALHOST:4000", true},
               {"http://127.0.0.1:4000", true},       {"http://[::1]:4000", true},
               {"http://localhost:4001", false},      {"http://127.0.0.1:9999", false},
               {"http://evil.localhost:4000", false}, {"https://localhost:4000", false},
               {"http://localhost", false},           {"http://evil.example:4000", false},
               {"http://localhost:4000/x", false},    {"http://user@localhost:4000", false},
               {"null", false},                       {"", false}};
  for (auto& c : cases) EXPECT_EQ(settings_page::IsOwnOrigin(c.origin, 4000), c.own) << c.origin;
  // Browsers leave out the default port, so an origin without one belongs to a program on port 80.
  EXPECT_TRUE(settings_page::IsOwnOrigin("http://localhost", 80));
  std::string lan = util::GetLocalIP();
  // A machine without a network has no such address, and the rest of the test must still hold
  // there.
  if (!lan.empty()) {
    EXPECT_TRUE(settings_page::IsThisMachineIP(lan)) << lan;
    EXPECT_TRUE(settings_page::IsOwnOrigin("http://" + lan + ":4000", 4000)) << lan;
  }
  // This address is from a range reserved for documentation, so no test machine should have it.
  EXPECT_FALSE(settings_page::IsThisMachineIP("203.0.113.9"));
}

TEST(Access, LoopbackAndLocalHostNames) {
  for (const char* ip : {"127.0.0.1", "127.8.9.10", "::1"}) EXPECT_TRUE(settings_page::IsLoopbackIP(ip)) << ip;
  // "localhost" is refused here because this function takes addresses, and names are left to
  // IsLocalHost. "::" means any address, not this machine.
  for (const char* ip : {"", "192.168.1.20", "10.0.0.1", "::", "fe80::1", "128.0.0.1", "localhost"})
    EXPECT_FALSE(settings_page::IsLoopbackIP(ip)) << ip;
  // Host values may carry a port, capitals, brackets or the closing dot of a full name. Names
  // below localhost pass here, though IsOwnOrigin refuses them as origins.
  for (const char* h : {"localhost", "LOCALHOST:62026", "app.localhost:1", "127.0.0.1:62026", "[::1]:62026", "localhost."})
    EXPECT_TRUE(settings_page::IsLocalHost(h)) << h;
  // In localhost.evil.example the word stands at the front, but a name belongs to its last labels,
  // so comparing only the beginning would be wrong.
  for (const char* h : {"", "evil.example", "localhost.evil.example:62026", "192.168.1.20:62026", "[fe80::1]:80"})
    EXPECT_FALSE(settings_page::IsLocalHost(h)) << h;
}

}  // namespace
