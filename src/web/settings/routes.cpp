#include "setx/setx.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "eatx/server.h"
#include "mw/mw.h"
#include "setx/access.h"
#include "setx/home_browser.h"
#include "setx/model_path.h"
#include "setx/model_view.h"
#include "setx/restart.h"
#include "tools/net.h"
#include "web/pages.h"

namespace setx {

namespace {

using eatxr::Json;

constexpr size_t kBodyLimit = 64 * 1024;
constexpr const char* kLocalOnly = "设置仅限本机访问";

// Differs in every process image, so a page can tell that a restart is done.
const std::string kBoot =
    std::to_string(::getpid()) + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());

// The port the web interface was told to listen on.
int ListenPort() {
  const char* v = std::getenv("APP_WEB_API_HOST");
  std::string host;
  int port = 0;
  if (v && *v && !eatx::SplitListenAddress(v, &host, &port) && port > 0) return port;
  return 62026;
}

bool Guard(eatx::Request& r, eatx::Response& w, bool page) {
  if (LocalRequest(r)) return true;
  if (page) {
    w.SetStatus(403);
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.Write(std::string("403 ") + kLocalOnly + "\n");
  } else {
    eatxr::WriteEnvelope(w, 403, {403, kLocalOnly, nullptr});
  }
  return false;
}

// The JSON object of the body; false (reply written) when it is not one.
bool ReadObject(eatx::Request& r, eatx::Response& w, Json* out) {
  std::string body;
  if (auto err = r.ReadBody(&body, kBodyLimit)) {
    eatxr::BadRequest(w, r, err.message());
    return false;
  }
  *out = Json::parse(body, nullptr, false);
  if (!out->is_object()) {
    eatxr::BadRequest(w, r, "请求内容必须是 JSON 对象");
    return false;
  }
  return true;
}

Json ToJson(const ta::ModelFile& f) { return {{"GGUF", f.GGUF}, {"MMProj", f.MMProj}, {"WHISPER", f.WHISPER}}; }
Json ToJson(const ta::DiffusionFile& f) { return {{"MODEL", f.MODEL}, {"VAE", f.VAE}, {"LLM", f.LLM}}; }

struct Field {
  const char* key;
  const char* label;
  std::string* slot;
};

// Checks every field; the first refusal is written and false returned.
bool CheckFields(eatx::Request& r, eatx::Response& w, const Json& in, const std::vector<Field>& fields) {
  std::string home = HomeDir();
  for (const Field& f : fields) {
    auto it = in.find(f.key);
    std::string typed;
    if (it != in.end() && !it->is_null()) {
      if (!it->is_string()) {
        eatxr::BadRequest(w, r, std::string(f.key) + " 必须是文本");
        return false;
      }
      typed = it->get<std::string>();
    }
    if (auto err = CheckModelFile(f.label, typed, home, f.slot)) {
      eatxr::BadRequest(w, r, err.message());
      return false;
    }
  }
  return true;
}

// POST handler: every field checked, then the whole record noted at once.
template <typename Rec>
eatx::Handler Saver(duck::App& app, std::vector<Field> (*fields)(Rec&),
                    base::Error (duck::Storage::*note)(const Rec&)) {
  return [&app, fields, note](eatx::Request& req, eatx::Response& w) {
    if (!Guard(req, w, false)) return;
    Json in;
    if (!ReadObject(req, w, &in)) return;
    Rec rec;
    if (!CheckFields(req, w, in, fields(rec))) return;
    auto store = app.Store();
    if (!store) return eatxr::Error(w, req, base::Error::New("settings store unavailable"));
    if (auto err = (store.get()->*note)(rec)) return eatxr::Error(w, req, err);
    eatxr::Succeed(w, req, ToJson(rec));
  };
}

}  // namespace

bool LocalRequest(const eatx::Request& r) {
  if (!IsLoopbackIP(mw::ClientIPX(r))) return false;
  std::string host = r.Host();
  if (!host.empty() && !IsLocalHost(host)) return false;
  // A page of another site posting here from the user's own browser.
  std::string origin = r.Header("Origin");
  if (!origin.empty()) {
    auto sep = origin.find("://");
    if (sep == std::string::npos || !IsLocalHost(origin.substr(sep + 3))) return false;
  }
  return true;
}

Json State(duck::App& app, const std::string& home) {
  auto store = app.Store();
  ta::ModelFile mf = store ? store->GGUFile() : ta::ModelFile{};
  ta::DiffusionFile df = store ? store->DiffusionFile() : ta::DiffusionFile{};
  ModelView m = ZaruM(mf);
  auto [llm, err] = app.LLM();
  char a[64], b[300];
  std::snprintf(a, sizeof a, "http://localhost:%d", ListenPort());
  std::snprintf(b, sizeof b, "http://%s:%d", tools::GetLocalIP().c_str(), ListenPort());
  return Json{
      {"MDESC", llm ? llm->DESC() : std::string()},
      {"GAP", llm == nullptr},
      {"MSTATUS", m.status},
      {"LOADERR", llm || !err ? std::string() : err.message()},
      {"GGUF", m.gguf},
      {"MMPROJ", m.mmproj},
      {"WHISPER", m.whisper},
      {"model", ToJson(mf)},
      {"diffusion", ToJson(df)},
      {"LINKA", std::string(a)},
      {"LINKB", std::string(b)},
      {"VERSION", "v" + app.Version()},
      {"HOME", home},
      {"BOOT", kBoot},
  };
}

void Register(eatx::Router& r, duck::App& app) {
  r.Get("/settings.html", [&app](eatx::Request& req, eatx::Response& w) {
    if (!Guard(req, w, true)) return;
    Json s = State(app, HomeDir());
    auto d = web::PageData(app);
    for (const char* k : {"MDESC", "MSTATUS", "LOADERR", "GGUF", "MMPROJ", "WHISPER", "LINKA", "LINKB", "VERSION", "HOME", "BOOT"})
      d.set(k, s[k].get<std::string>());
    d.set("GAP", s["GAP"].get<bool>());
    const Json& mf = s["model"];
    const Json& df = s["diffusion"];
    d.set("CUR_GGUF", mf["GGUF"].get<std::string>());
    d.set("CUR_MMPROJ", mf["MMProj"].get<std::string>());
    d.set("CUR_WHISPER", mf["WHISPER"].get<std::string>());
    d.set("SDPM", df["MODEL"].get<std::string>());
    d.set("SDPV", df["VAE"].get<std::string>());
    d.set("SDPL", df["LLM"].get<std::string>());
    web::Render(w, "settings.html", d);
  });

  r.Get("/api/settings/state", [&app](eatx::Request& req, eatx::Response& w) {
    if (!Guard(req, w, false)) return;
    eatxr::Succeed(w, req, State(app, HomeDir()));
  });

  r.Post("/api/settings/model", Saver<ta::ModelFile>(app, [](ta::ModelFile& f) -> std::vector<Field> {
    return {{"GGUF", "GGUF 文件", &f.GGUF}, {"MMProj", "多模态投影文件", &f.MMProj}, {"WHISPER", "语音识别模型", &f.WHISPER}};
  }, &duck::Storage::NoteGGUFPath));
  r.Post("/api/settings/diffusion", Saver<ta::DiffusionFile>(app, [](ta::DiffusionFile& f) -> std::vector<Field> {
    return {{"MODEL", "Diffusion 文件", &f.MODEL}, {"VAE", "VAE 文件", &f.VAE}, {"LLM", "LLM 文件", &f.LLM}};
  }, &duck::Storage::NoteDiffusionFile));

  r.Get("/api/settings/browse", [](eatx::Request& req, eatx::Response& w) {
    if (!Guard(req, w, false)) return;
    Listing l;
    bool outside = false;
    if (auto err = ListHome(HomeDir(), req.Query("path"), req.Query("hidden") == "1", &l, &outside)) {
      if (outside) return eatxr::WriteEnvelope(w, 403, {403, err.message(), nullptr});
      return eatxr::BadRequest(w, req, err.message());
    }
    Json entries = Json::array();
    for (const auto& e : l.entries)
      entries.push_back({{"name", e.name}, {"path", e.path}, {"dir", e.dir}, {"size", e.size}});
    eatxr::Succeed(w, req, {{"path", l.path}, {"parent", l.parent}, {"entries", entries}});
  });

  r.Post("/api/settings/restart", [&app](eatx::Request& req, eatx::Response& w) {
    if (!Guard(req, w, false)) return;
    if (!app.Store()) return eatxr::Error(w, req, base::Error::New("restart unavailable"));
    w.SetHeader("Connection", "close");
    eatxr::Succeed(w, req, "restarting");
    // Only once the answer is out, so the page learns that it worked.
    w.OnFinish([&app] { std::thread([&app] { RestartProcess(app); }).detach(); });
  });
}

}  // namespace setx
