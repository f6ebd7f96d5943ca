// The desktop pages with nothing configured: what they show, what the bridge
// stores and returns.
#include <httplib.h>

#include <fstream>
#include <thread>

#include "../pickers/chooser.h"
#include "harness.h"
#include "util/assets/assets.h"
#include "util/files/base64.h"

namespace duitest {
namespace {

// The test is a sequence that depends on its order: the first reads need the empty store that a
// Desk without a model starts with, and each save is followed by a fresh Load before the fields
// are read again.
TEST(DesktopPages, NoModelNoticeSettingsAndStoredPaths) {
  Desk k;
  EXPECT_EQ(k.d->homepage(), "zaru_ask");
  k.Load("zaru_ask");
  EXPECT_EQ(k.Js("window.zaruPage"), "zaru_ask");
  EXPECT_EQ(k.Js("document.title"), "");
  // The implicit conversion from json throws unless the value is a string, so a rejected or
  // timed-out evaluation ends the test here instead of passing as empty text.
  std::string body = k.Js("document.body.innerText");
  EXPECT_NE(body.find("未检测到模型，请先"), std::string::npos);
  EXPECT_NE(body.find("配置模型"), std::string::npos);
  k.Shot("zaru_ask");
  k.Load("zaru");
  EXPECT_EQ(k.Js("!!document.querySelector('[data-lang=Cantonese]')"), false);
  EXPECT_EQ(k.Js("document.querySelectorAll('[data-lang]').length"), 7);

  k.Load("x-model");
  EXPECT_EQ(k.Js("document.getElementById('cur-status').innerText"), "未加载");
  EXPECT_EQ(k.Js("document.getElementById('cur-gguf').innerText"), "未加载任何模型");
  EXPECT_EQ(k.Js("document.getElementById('cur-mmproj').innerText"), "-");
  EXPECT_EQ(k.Js("document.getElementById('cur-whisper').innerText"), "-");
  EXPECT_EQ(k.Js("document.getElementById('version').innerText"), "v6.2.2");
  // rfind with position 0 tests only the start of the string: it gives 0 when the prefix is there
  // and npos otherwise. The same idiom is used for the prefixes further down.
  EXPECT_EQ(k.Js("document.getElementById('link-b').innerText").get<std::string>().rfind("http://", 0), 0u);

  // Saving goes through the bridge into the store; the next render shows it.
  EXPECT_EQ(k.Js("muroXNoteGGUF({gguf: '/m/a <b>.gguf', MMProj: '/m/p.gguf', WHISPER: ''})"), json({{"err", ""}}));
  // Read from the store object itself, not through the page, so this checks how the three script
  // keys land in ModelFile, with the blank WHISPER kept as an empty string.
  EXPECT_EQ(k.store->StoredModel(), (core::ModelFile{"/m/a <b>.gguf", "/m/p.gguf", ""}));
  k.Load("x-model");
  // The angle brackets in the name matter: inserted as markup, <b> would become an element and
  // vanish from innerText, so equality shows that the path was escaped.
  EXPECT_EQ(k.Js("document.getElementById('cur-gguf').innerText"), "/m/a <b>.gguf");
  EXPECT_EQ(k.Js("document.getElementById('cur-mmproj').innerText"), "/m/p.gguf");
  EXPECT_EQ(k.Js("document.getElementById('cur-status').innerText"), "未能成功加载");
  k.Shot("x-model");
  k.Load("zaru");
  k.Shot("zaru");

  EXPECT_EQ(k.Js("muroXNoteDiffusion({MODEL: '/d/m.gguf', VAE: '/d/v.bin', LLM: '/d/l.gguf'})"), json({{"err", ""}}));
  k.Load("dev_sd_pic");
  EXPECT_EQ(k.Js("document.getElementById('cur-vae').innerText"), "/d/v.bin");
  k.Shot("dev_sd_pic");

  // Exact names only: other spellings get no page.
  k.Load("X-MODEL");
  // Load still succeeds without a known page, because its probe sends '' when window.zaruPage is
  // unset and only a string is required. The missing element arrives as JSON null, which compares
  // equal to nullptr.
  EXPECT_EQ(k.Js("document.getElementById('cur-gguf')"), nullptr);
}

// The settings page end to end: the real file chooser, then saving.
TEST(DesktopPages, SettingsPickAndSave) {
  Desk k;
  k.Load("x-model");
  // Nothing has been picked yet, so saving must end in the notice that asks for a GGUF file.
  k.Js("(document.getElementById('save-btn').click(), 0)");
  ASSERT_TRUE(k.Until("document.getElementById('notificationContainer').textContent.indexOf('请选择 GGUF 文件') >= 0"));

  testkit::WriteFile(k.tmp / "Model.Q4_K_M.GGUF", "GGUF");
  std::string want = (k.tmp / "Model.Q4_K_M.GGUF").string();
  // Registered before the click, since the chooser opens while the main loop is pumped. GTK
  // applies select_filename only once it has loaded the folder, so the callback answers ACCEPT
  // when exactly one file is selected and 0 until then.
  WhenChooserOpens([&](GtkFileChooser* fc) {
    gtk_file_chooser_select_filename(fc, want.c_str());
    return SelectedCount(fc) == 1 ? GTK_RESPONSE_ACCEPT : 0;
  });
  k.Js("(document.querySelector('[data-pick=gguf]').click(), 0)");
  // The click returns before the chooser is answered, so the field has to be polled.
  ASSERT_TRUE(k.Until("document.getElementById('pick-gguf').value !== ''"));
  EXPECT_EQ(k.Js("document.getElementById('pick-gguf').value"), want);
  // Cancelling the next pick changes nothing.
  WhenChooserOpens([](GtkFileChooser*) { return GTK_RESPONSE_CANCEL; });
  EXPECT_EQ(k.Js("muroXPickGGUF()"), json({{"path", ""}, {"err", ""}}));
  k.Js("(document.getElementById('save-btn').click(), 0)");
  ASSERT_TRUE(k.Until("document.getElementById('notificationContainer').textContent.indexOf('保存成功') >= 0"));
  // The field still held the first pick after the cancelled one, so that path is what gets stored;
  // the two files never picked are stored as empty strings.
  EXPECT_EQ(k.store->StoredModel(), (core::ModelFile{want, "", ""}));

  // The image picker hands back paths with PNG thumbnails for the page.
  std::string png = (k.tmp / "photo.PNG").string();
  // A real image is generated because the picker has to make a thumbnail from it.
  ASSERT_EQ(testkit::RunProgram({"/usr/bin/convert", "-size", "300x200", "xc:orange", png}).status, 0);
  WhenChooserOpens([&](GtkFileChooser* fc) {
    gtk_file_chooser_select_filename(fc, png.c_str());
    return SelectedCount(fc) == 1 ? GTK_RESPONSE_ACCEPT : 0;
  });
  json pick = k.Js("muroXPickImages()");
  // The message is cut to 200 characters because the dump contains a whole Base64 thumbnail.
  ASSERT_EQ(pick["paths"], json::array({png})) << pick.dump().substr(0, 200);
  EXPECT_EQ(pick["thumbs"][0].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(pick["err"], "");
  // On the question page the pick shows as a hint with a removable preview.
  k.Load("zaru_ask");
  WhenChooserOpens([&](GtkFileChooser* fc) {
    gtk_file_chooser_select_filename(fc, png.c_str());
    return SelectedCount(fc) == 1 ? GTK_RESPONSE_ACCEPT : 0;
  });
  k.Js("(document.getElementById('clip-btn').click(), 0)");
  ASSERT_TRUE(k.Until("document.getElementById('img-hint').textContent === '已附加 1 张图片 · 点击查看'"));
  // The comma operator runs left to right, so the delete button is looked up only after the click
  // on the hint has opened the preview. Removing the only picture hides the hint again.
  k.Js("(document.getElementById('img-hint').click(), document.querySelector('#img-preview .delete').click(), 0)");
  EXPECT_EQ(k.Js("document.getElementById('img-hint').classList.contains('zaru-hidden')"), true);

  k.Load("dev_sd_pic");
  k.Js("(document.getElementById('save-btn').click(), 0)");
  EXPECT_TRUE(k.Until("document.getElementById('notificationContainer').textContent.indexOf('请选择 Diffusion 文件') >= 0"));
}

// Js turns a rejected promise into an object with the key "rejected", which is what the contains
// checks look for; a plain string or null result has no such key.
TEST(DesktopBridge, ArgumentConventionRequestsAndCapabilityCalls) {
  Desk k;
  k.Load("zaru_ask");
  // Wrong count or a value that does not decode: the promise is rejected.
  EXPECT_TRUE(k.Js("XKRDO()").contains("rejected"));
  EXPECT_TRUE(k.Js("XKRDO({kr_action: 'x'})").contains("rejected"));
  // A number can be refused too: 300 is rejected here while 200 below is accepted, so the
  // permitted range ends between them.
  EXPECT_TRUE(k.Js("XKRDO({kr_action: 300})").contains("rejected"));
  EXPECT_TRUE(k.Js("noop()").is_null());

  // An unknown action: "ok", and nothing reaches the page.
  EXPECT_EQ(k.Js("XKRDO({page: 'zaru_ask', kr_text: 'q', kr_action: 200})"), "ok");
  // The "ok" says nothing about what follows, so the absence of a notification means something
  // only after giving one time to arrive.
  xvfb::PumpFor(1500);
  EXPECT_EQ(k.Js("document.querySelectorAll('#notificationContainer .notification').length"), 0);

  // No model: the error and then the end reach the page at once.
  k.Js("(window.kraiDone = function(){ probe('done', 1); }, 0)");
  EXPECT_EQ(k.Js("XKRDO({page: 'zaru_ask', kr_text: 'q', kr_action: 104})"), "ok");
  // The probe may arrive before or after the "ok"; unmatched probes stay queued, so neither order
  // loses it. A match is removed from the queue, so the second wait below needs a new call to
  // kraiDone.
  EXPECT_EQ(k.WaitProbe("done"), 1);
  EXPECT_EQ(k.Js("document.querySelector('#notificationContainer .notification span').textContent"), "未检测到模型，请先配置模型");
  EXPECT_EQ(k.Js("muroXOutPutToolBar('zaru_ask', 'some text', 'ft-polish')"), "ok");
  EXPECT_EQ(k.WaitProbe("done"), 1);

  // The clipboard round trip through GTK.
  EXPECT_EQ(k.Js("muroXCopyClipboard('复制 \\u2028 text')"), "");
  // U+2028 counted as a line break inside script string literals before ES2019, so text pasted
  // unescaped into a script could break on it. The doubled backslash above leaves the escape to
  // JavaScript, while this one is resolved by the C++ compiler.
  EXPECT_EQ(k.Js("muroXPasteClipboard()"), "复制 \u2028 text");
}

// The server answers on its own thread while the main thread pumps the window's loop inside Js.
// The handlers capture locals by reference, so the thread is joined before those go away.
TEST(DesktopBridge, DeveloperHttpClient) {
  httplib::Server srv;
  std::string seen_headers;
  srv.Get("/missing", [&](const httplib::Request& req, httplib::Response& res) {
    // Names are compared by exact spelling. The request gives content-type and x-trace-id in lower
    // case, so they are recorded only if the client sends them capitalised.
    for (const auto& [k, v] : req.headers)
      if (k == "Content-Type" || k == "X-Trace-Id" || k == "Cookie") seen_headers += k + "=" + v + ";";
    res.status = 404;
    res.set_content("nothing here", "text/plain");
  });
  // The program's own icon: bytes that are not UTF-8.
  std::string icon(*assets::Get("static/image/favicon.ico"));
  srv.Get("/favicon.ico", [&](const httplib::Request&, httplib::Response& res) { res.set_content(icon, "image/x-icon"); });
  // The byte E9 opens a multi-byte sequence that never continues, so this body is not valid UTF-8
  // although its type says text.
  srv.Get("/latin1", [&](const httplib::Request&, httplib::Response& res) { res.set_content("caf\xe9", "text/plain"); });
  // The system picks a free port, and it is known before the thread starts, so the addresses can
  // be built at once.
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  Desk k;
  k.Load("dev_http_client");
  // Dumped twice because muroXPostman takes one string holding JSON: the inner dump writes the
  // request, the outer one quotes it as a script literal, so {"url":"x"} becomes
  // "{\"url\":\"x\"}".
  auto call = [&](const json& req) { return k.Js("muroXPostman(" + json(req.dump()).dump() + ")"); };
  json r = call({{"method", "GET"},
                 {"url", "http://127.0.0.1:" + std::to_string(port) + "/missing"},
                 {"headers", {{"content-type", "application/json"}, {"x-trace-id", "7"}}},
                 {"cookies", "a=1; b=2"},
                 {"body", ""}});
  // A 404 is still a success: the flag tells whether an answer came, and the status goes into the
  // text.
  EXPECT_EQ(r, json({{"success", true}, {"data", "Status: 404 Not Found\n\nnothing here"}}));
  k.Js("(document.getElementById('output-text').textContent = " + json(r["data"]).dump() + ", 0)");
  k.Shot("dev_http_client");
  EXPECT_EQ(seen_headers, "Content-Type=application/json;Cookie=a=1; b=2;X-Trace-Id=7;");

  // Binary bodies come back as size, type and Base64 of the very bytes.
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  json bin = call({{"method", "GET"}, {"url", base + "/favicon.ico"}});
  ASSERT_EQ(bin["success"], true) << bin.dump();
  std::string data = bin["data"];
  std::string head = "Status: 200 OK\n\n[binary body: " + std::to_string(icon.size()) + " bytes, image/x-icon]\nBase64:\n";
  ASSERT_EQ(data.substr(0, head.size()), head);
  EXPECT_EQ(files::Base64Decode(data.substr(head.size())).first, icon);
  // The bytes decide, not the declared type: 63 61 66 gives Y2Fm and the lone E9 gives 6Q==. The
  // request also names no method, yet reaches a route registered for GET.
  EXPECT_EQ(call({{"url", base + "/latin1"}})["data"],
            "Status: 200 OK\n\n[binary body: 4 bytes, text/plain]\nBase64:\nY2Fm6Q==\n");
  // Through the page's own form, as a user does it.
  k.Js("(document.getElementById('req-url').value = " + json(base + "/favicon.ico").dump() +
       ", document.getElementById('req-send').click(), 0)");
  EXPECT_TRUE(k.Until("document.getElementById('output-text').textContent.indexOf('[binary body: ') >= 0"));

  json bad = k.Js("muroXPostman('{not json')");
  EXPECT_EQ(bad["success"], false);
  EXPECT_EQ(bad["error"].get<std::string>().rfind("Invalid JSON: ", 0), 0u);
  // The space makes the method invalid, so the failure comes while the request is being built and
  // carries a different prefix from a failed connection.
  EXPECT_EQ(call({{"method", "GE T"}, {"url", "http://127.0.0.1/"}})["error"].get<std::string>().rfind(
                "Failed to create request: ", 0),
            0u);
  // Nobody listens on the port any more: a failure, not a hang.
  srv.stop();
  t.join();
  json down = call({{"method", "GET"}, {"url", "http://127.0.0.1:" + std::to_string(port) + "/"}});
  EXPECT_EQ(down["success"], false);
  EXPECT_EQ(down["error"].get<std::string>().rfind("Request failed: ", 0), 0u) << down.dump();
}

TEST(DesktopBridge, CleaningTheCacheKeepsTheLog) {
  Desk k;
  k.Load("zaru_ask");
  namespace fs = std::filesystem;
  fs::path dir = k.CacheDir();
  testkit::WriteFile(dir / "a.png", "x");
  fs::create_directories(dir / "sub" / "deeper");
  testkit::WriteFile(dir / "sub" / "deeper" / "b.txt", "y");
  // The log must exist before the cleaning, or finding it afterwards would prove nothing about its
  // being spared.
  ASSERT_TRUE(fs::exists(dir / "zaru.log.log"));
  EXPECT_EQ(k.Js("muroXCleanCache()"), json({{"err", ""}}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // Comparing the full listing also shows that the nested directories went, not just the files.
  // With a single entry expected, the unspecified order of directory_iterator does not matter.
  EXPECT_EQ(left, std::vector<std::string>{"zaru.log.log"});
  EXPECT_EQ(k.Js("muroXCleanCache()"), json({{"err", ""}}));  // again: nothing to do

  fs::remove_all(dir);
  // With the directory itself gone the call still resolves, and the failure is reported in err
  // rather than as a rejected promise.
  EXPECT_EQ(k.Js("muroXCleanCache()")["err"].get<std::string>().rfind("读取缓存目录发生异常：", 0), 0u);
}

}  // namespace
}  // namespace duitest
