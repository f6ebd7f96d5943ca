/*
 * Runs the desktop window and connects its pages to the rest of the program. Pages call functions
 * registered through bind or bindAsync, whose handlers decode the JSON arguments, use the app or
 * the store, and answer through WebView::Return. Generated text takes another way back:
 * UITokenSink objects post it through the shared ViewHandle. SetApp must come before Run and
 * before page rendering, because app_ starts as null and is used unchecked.
 */
#include "desktop/window/window.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "core/base/log.h"
#include "desktop/window/bridge.h"
#include "desktop/window/page.h"
#include "desktop/window/single_instance.h"
#include "desktop/window/window_icon.h"
#include "web/responses/tplctx.h"
#include "desktop/pickers/picker.h"
#include "core/interfaces/model_files.h"
#include "web/server/server.h"

namespace desktop {

using nlohmann::json;

std::unique_ptr<DUI> DUI::New(bool debug, std::shared_ptr<core::Storage> storage) {
  std::unique_ptr<DUI> d(new DUI());
  d->main_thread_ = std::this_thread::get_id();
  d->webviewApp_ = std::make_unique<webview::WebView>(debug);
  d->webviewApp_->SetTitle("ZaruAI · TESSIN");
  d->webviewApp_->SetSize(1024, 768, webview::Hint::None);
  d->db_ = std::move(storage);
  d->homepage_ = "zaru_ask";
  d->handle_ = std::make_shared<ViewHandle>(d->webviewApp_.get());
  DUI* raw = d.get();
  // The stored function holds a plain pointer, so Destroy has to clear it before the object goes
  // away.
  OnLaterLaunch([raw] { raw->ShowWindow(); });
  return d;
}

DUI::~DUI() { Destroy(); }

base::Error DUI::bindAsync(const std::string& name, size_t nargs, AsyncHandler fn) {
  webview::WebView* w = webviewApp_.get();
  auto err = w->Bind(name, [w, nargs, fn](const std::string& id, const std::string& args_text) {
    // With exceptions turned off, malformed text parses to a discarded value, which is not an
    // array and is rejected below. For nargs 1, both [] and [1,2] are rejected too.
    json args = json::parse(args_text, nullptr, false);
    if (!args.is_array() || args.size() != nargs) {
      w->Return(id, 1, "function expects " + std::to_string(nargs) + " arguments");
      return;
    }
    // The catch covers fn only while it runs. A handler that finishes later has to report its
    // failures through the callback.
    try {
      fn(args, [w, id](json result) {
        // Texts from outside (files, answers) may hold bytes that are not
        // UTF-8: they reach the page replaced, never as an exception.
        w->Return(id, 0, result.dump(-1, ' ', false, json::error_handler_t::replace));
      });
    } catch (const std::exception& e) {
      base::DefaultLogger()->Error("bridge function failed", {{"error", std::string(e.what())}});
      w->Return(id, 1, e.what());
    }
  });
  if (err) return base::Wrap("w.Bind." + name + ": %w", err);
  return {};
}

// Calls `done` before returning, so an exception from fn still reaches the catch in bindAsync and
// rejects the call.
base::Error DUI::bind(const std::string& name, size_t nargs, Handler fn) {
  return bindAsync(name, nargs, [fn](const json& args, std::function<void(json)> done) { done(fn(args)); });
}

base::Error DUI::SetUp() {
  if (auto err = bind("noop", 0, [](const json&) { return json(nullptr); })) return err;
  if (auto err = interceptURL()) return base::Wrap("ui.interceptURL() %w", err);
  if (auto err = darwin()) return base::Wrap("ui.interceptURL() %w", err);
  if (auto err = linuxDesktop()) return base::Wrap("ui.linuxDesktop() %w", err);
  return {};
}

base::Error DUI::interceptURL() {
  using ord = nlohmann::ordered_json;
  struct Entry {
    const char* name;
    size_t nargs;
    Handler fn;
  };
  // Handlers index their arguments unchecked; this holds because bindAsync has already compared
  // the argument count with nargs.
  Entry entries[] = {
      {"muroXGoToPage", 1, [this](const json& a) { LoadPage(DecodeString(a[0])); return json(nullptr); }},
      {"muroXStop", 0, [this](const json&) { app_->StopGen(); return json(nullptr); }},
      {"XKRDO", 1,
       [this](const json& a) {
         PageReq req = DecodePageReq(a[0]);
         // A code outside 101-107, such as 108, starts nothing, yet the page still gets "ok". The
         // answer only says that the request was decoded; tokens arrive later, marked with
         // req.page.
         if (auto call = KRCall(req))
           app_->CallCap(call->cap, call->payload, responseLength(),
                         std::make_shared<UITokenSink>(handle_, req.page));
         return json("ok");
       }},
      {"muroXPasteClipboard", 0, [](const json&) { return json(PasteClipboard()); }},
      {"muroXCopyClipboard", 1, [](const json& a) { CopyClipboard(DecodeString(a[0])); return json(""); }},
      {"muroXExternal", 1, [](const json& a) { OpenExternal(DecodeString(a[0])); return json(nullptr); }},
      {"muroXCleanCache", 0, [](const json&) { return json(ord{{"err", BindCleanCache()}}); }},
      {"muroXOutPutToolBar", 3,
       [this](const json& a) {
         std::string mark = DecodeString(a[0]), text = DecodeString(a[1]), action = DecodeString(a[2]);
         CapCall call = ToolBarCall(text, action);
         // The two empty strings select the sink's defaults, appendToken and kraiDone. The mark
         // returns as the first argument of each appendToken call, so the page can tell which
         // output a token belongs to.
         app_->CallCap(call.cap, call.payload, responseLength(),
                       std::make_shared<UITokenSink>(handle_, mark, "", "", call.prefix));
         return json("ok");
       }},
      {"muroXNoteGGUF", 1,
       [this](const json& a) {
         auto err = db_->NoteModel(DecodeModelFile(a[0]));
         return json(ord{{"err", err.message()}});
       }},
      {"muroXZaruWeb", 0, [this](const json&) { OpenExternal(WebLink().A); return json(nullptr); }},
      {"muroXNoteDiffusion", 1,
       [this](const json& a) {
         auto err = db_->NoteDiffusionFile(DecodeDiffusionFile(a[0]));
         return json(ord{{"err", err.message()}});
       }},
  };
  // muroXPostman sits between XKRDO and the clipboard in the binding order.
  for (size_t i = 0; i < std::size(entries); ++i) {
    if (auto err = bind(entries[i].name, entries[i].nargs, entries[i].fn)) return err;
    if (std::string(entries[i].name) == "XKRDO") {
      auto err = bindAsync("muroXPostman", 1, [](const json& a, std::function<void(json)> done) {
        // The ordered reply goes through text to become the plain json that `done` takes, which
        // sorts its keys. Invalid UTF-8 is replaced on the way, because a strict dump would throw
        // inside this callback.
        SimpleRequest(DecodeString(a[0]), [done](nlohmann::ordered_json r) {
          done(json::parse(r.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
        });
      });
      if (err) return err;
    }
  }
  return {};
}

base::Error DUI::darwin() {
  auto* win = webviewApp_->Window();
  if (auto err = bind("muroXPickImages", 0, [win](const json&) { return json::parse(pickers::ToJson(pickers::PickImages(win)).dump()); }))
    return err;
  return bind("muroXPickGGUF", 0, [win](const json&) { return json::parse(pickers::ToJson(pickers::PickGGUF(win)).dump()); });
}

base::Error DUI::linuxDesktop() {
  SetWindowIcon(webviewApp_->Window());
  // Only the program's pages load in the window; web addresses open in the
  // system's browser instead.
  webviewApp_->OnForeignAddress([](const std::string& uri) {
    if (uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0 || uri.rfind("mailto:", 0) == 0)
      OpenExternal(uri);
  });
  // true/false records the sidebar's state; null reads it.
  return bind("zaruSidebarCollapsed", 1, [this](const json& a) {
    // A number or string throws, which rejects the call and leaves the stored state as it was.
    if (a[0].is_boolean()) sidebar_collapsed_ = a[0].get<bool>();
    else if (!a[0].is_null()) throw std::invalid_argument("cannot decode " + std::string(a[0].type_name()) + " into bool");
    return json(sidebar_collapsed_);
  });
}

// Describes the stored model record without asking the app what is running. An empty GGUF field
// gives the "no model loaded" placeholders.
ZaruMResult DUI::zaruM() {
  core::ModelFile mf = db_->StoredModel();
  if (!mf.GGUF.empty()) return {mf.WHISPER, mf.GGUF, mf.MMProj, "未能成功加载"};
  return {"-", "未加载任何模型", "-", "未加载"};
}

std::string DUI::RenderPage(const std::string& name) {
  PageData data = responses::GetDataToTPL();
  auto [llm, llm_err] = app_->LLM();
  if (name == "zaru") data.set("HYMT", core::HYMT(*app_));
  if (name == "x-model") {
    ZaruMResult m = zaruM();
    data.set("GGUF", m.gguf);
    data.set("MMPROJ", m.mmproj);
    data.set("WHISPER", m.whisper);
    data.set("MSTATUS", m.status);
    // LINKA is the recorded address, empty until StartUpTask has stored it; LINKB is worked out
    // anew for each rendering.
    data.set("LINKA", WebLink().A);
    data.set("LINKB", ServerLinks().B);
    data.set("DEVX", app_->Developer().on);
    data.set("VERSION", "v" + app_->Version());
  }
  if (name == "dev_sd_pic") {
    core::DiffusionFile df = db_->DiffusionFile();
    data.set("SDPM", df.MODEL);
    data.set("SDPV", df.VAE);
    data.set("SDPL", df.LLM);
  }
  data.set("KRPAGEV", name);
  // GAP tells the page that no language model is present; MDESC is then empty, since llm must not
  // be dereferenced.
  data.set("GAP", llm == nullptr);
  data.set("MDESC", llm ? llm->DESC() : std::string());
  return RenderDesktopPage(name, data);
}

// Stops generation first, so that output meant for the old page does not go on into the new one.
// Tokens posted before the new document are evaluated before it, as posts keep their order.
void DUI::LoadPage(const std::string& name) {
  app_->StopGen();
  std::string html = RenderPage(name);
  handle_->Post([html = std::move(html)](webview::WebView& v) { v.SetHtml(html); });
}

std::shared_ptr<UITokenSink> DUI::NewTokenSink(std::string js_func, std::string done) {
  return std::make_shared<UITokenSink>(handle_, "", std::move(js_func), std::move(done));
}

// Returns a copy under the lock, because the start-up thread may be writing the addresses at the
// same moment.
VisitLink DUI::WebLink() {
  std::lock_guard<std::mutex> l(link_mu_);
  return webLink_;
}

void DUI::StartUpTask() {
  VisitLink links = ServerLinks();
  const std::string& local = links.A;
  const std::string& lan = links.B;
  base::DefaultLogger()->Info("🚀 服务即将启动！", {{"runtime", std::string("gcc ") + __VERSION__},
                                                  {"start_time", base::Rfc3339NanoLocal(std::chrono::system_clock::now())},
                                                  {"本地访问", local},
                                                  {"内网访问", lan}});
  {
    // Recorded before web::Run, which does not return while it serves, and in a block of its own
    // so the lock is not held meanwhile.
    std::lock_guard<std::mutex> l(link_mu_);
    webLink_ = links;
  }
  web::Run(*app_);
}

// The home page is only queued by LoadPage; the main loop started afterwards puts it into the
// view.
void DUI::Run() {
  // The server lives for the rest of the process.
  std::thread([this] { StartUpTask(); }).detach();
  LoadPage(homepage_);
  webviewApp_->Run();
}

// The order matters: the later-launch function goes first, since it points to this object, then
// the handle is closed so that sinks on other threads stop using the view, and only then is the
// view destroyed. The flag makes the destructor's call harmless after an explicit Destroy.
void DUI::Destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  OnLaterLaunch(nullptr);
  if (handle_) handle_->Close();
  if (webviewApp_) webviewApp_->Destroy();
  if (db_) db_->Close();
}

void DUI::OnItsThread(std::function<void()> job) {
  // A closed window's queue runs nothing: the job then runs here.
  if (destroyed_) return job();
  runOnMain(std::move(job));
}

// On the thread that called New the job runs before this returns. From any other thread it is
// queued without waiting, and dropped if the handle is already closed.
void DUI::runOnMain(std::function<void()> job) {
  if (std::this_thread::get_id() == main_thread_) {
    job();
    return;
  }
  handle_->Post([job = std::move(job)](webview::WebView&) { job(); });
}

bool DUI::isVisible() {
  GtkWidget* w = webviewApp_->Window();
  return w && gtk_widget_get_visible(w);
}

bool DUI::isKeyWindow() {
  GtkWidget* w = webviewApp_->Window();
  return w && gtk_window_is_active(GTK_WINDOW(w));
}

void DUI::ShowWindow() {
  runOnMain([this] {
    // Both tests are needed to skip: a visible window behind another one still has to be
    // presented. They run inside the job because GTK calls belong on the main thread.
    if (isVisible() && isKeyWindow()) return;
    if (GtkWidget* w = webviewApp_->Window()) {
      gtk_widget_show_all(w);
      gtk_window_present(GTK_WINDOW(w));
    }
  });
}

// Only hides the window; the view and its page stay, and ShowWindow brings them back.
void DUI::HideWindow() {
  runOnMain([this] {
    if (GtkWidget* w = webviewApp_->Window()) gtk_widget_hide(w);
  });
}

}  // namespace desktop
