/*
 * Serves the settings page and its JSON endpoints. Each handler passes Guard first, which sets the
 * anti-framing headers and refuses requests that do not come from this machine. A save reads the
 * body as a JSON object, checks all of it into local values and only then calls the store, so a
 * refused save changes nothing. The page and the state endpoint are both filled from State, and a
 * restart begins only after its reply is finished.
 */
#include "web/settings/routes.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "web/http/server.h"
#include "web/middleware/middleware.h"
#include "web/settings/access.h"
#include "web/settings/home_browser.h"
#include "web/settings/model_path.h"
#include "web/settings/model_view.h"
#include "web/settings/restart.h"
#include "web/settings/rpc_servers.h"
#include "util/common/net.h"
#include "web/pages/pages.h"

namespace settings_page {

namespace {

using responses::Json;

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
  // An unset, unparsable or zero port falls through to 62026, which has to match the default
  // APIHost in WebSettings.
  if (v && *v && !http::SplitListenAddress(v, &host, &port) && port > 0) return port;
  return 62026;
}

// ZARU_RPC_SERVERS, which overrides the stored list for this run ("" when unset).
std::string RpcOverride() {
  const char* v = std::getenv("ZARU_RPC_SERVERS");
  return v ? v : "";
}

// On false the reply is already written and the handler must simply return. `page` selects plain
// text for someone opening the page over the JSON envelope that scripts read.
bool Guard(http::Request& r, http::Response& w, bool page) {
  // No other site may frame the page to steer the user's clicks.
  w.SetHeader("X-Frame-Options", "DENY");
  // Both headers are set before the check, so a 403 carries them too.
  w.SetHeader("Content-Security-Policy", "frame-ancestors 'none'");
  if (LocalRequest(r)) return true;
  if (page) {
    w.SetStatus(403);
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.Write(std::string("403 ") + kLocalOnly + "\n");
  } else {
    responses::WriteEnvelope(w, 403, {403, kLocalOnly, nullptr});
  }
  return false;
}

// The JSON object of the body; false (reply written) when it is not one.
bool ReadObject(http::Request& r, http::Response& w, Json* out) {
  std::string body;
  if (auto err = r.ReadBody(&body, kBodyLimit)) {
    responses::BadRequest(w, r, err.message());
    return false;
  }
  *out = Json::parse(body, nullptr, false);
  // With exceptions turned off, parse returns a discarded value for malformed text. That is not an
  // object either, so broken JSON and a valid array or number get the same reply.
  if (!out->is_object()) {
    responses::BadRequest(w, r, "请求内容必须是 JSON 对象");
    return false;
  }
  return true;
}

Json ToJson(const core::ModelFile& f) { return {{"GGUF", f.GGUF}, {"MMProj", f.MMProj}, {"WHISPER", f.WHISPER}}; }
Json ToJson(const core::DiffusionFile& f) { return {{"MODEL", f.MODEL}, {"VAE", f.VAE}, {"LLM", f.LLM}}; }

// Ties a JSON key to the name used in error messages and to the string that receives the checked
// path. `slot` points into the caller's record, which must outlive the list.
struct Field {
  const char* key;
  const char* label;
  std::string* slot;
};

// Checks every field; the first refusal is written and false returned.
bool CheckFields(http::Request& r, http::Response& w, const Json& in, const std::vector<Field>& fields) {
  std::string home = HomeDir();
  for (const Field& f : fields) {
    auto it = in.find(f.key);
    std::string typed;
    // A missing key or null counts as "", which CheckModelFile accepts as clearing. Since the
    // whole record is stored, posting only {"GGUF": "/m/a.gguf"} also clears MMProj and WHISPER.
    if (it != in.end() && !it->is_null()) {
      if (!it->is_string()) {
        responses::BadRequest(w, r, std::string(f.key) + " 必须是文本");
        return false;
      }
      typed = it->get<std::string>();
    }
    if (auto err = CheckModelFile(f.label, typed, home, f.slot)) {
      responses::BadRequest(w, r, err.message());
      return false;
    }
  }
  return true;
}

// POST handler: every field checked, then the whole record noted at once.
template <typename Rec>
http::Handler Saver(core::App& app, std::vector<Field> (*fields)(Rec&),
                    base::Error (core::Storage::*note)(const Rec&)) {
  return [&app, fields, note](http::Request& req, http::Response& w) {
    if (!Guard(req, w, false)) return;
    Json in;
    if (!ReadObject(req, w, &in)) return;
    // `fields` returns pointers into this record, so it must stay in place until the checks have
    // filled it. Being local, it is not shared between requests, and a half-filled one is dropped
    // on failure.
    Rec rec;
    if (!CheckFields(req, w, in, fields(rec))) return;
    auto store = app.Store();
    if (!store) return responses::Error(w, req, base::Error::New("settings store unavailable"));
    if (auto err = (store.get()->*note)(rec)) return responses::Error(w, req, err);
    responses::Succeed(w, req, ToJson(rec));
  };
}

}  // namespace

bool LocalRequest(const http::Request& r) {
  if (!middleware::FromThisMachine(r)) return false;
  // A page of another site (or another port) posting here from the user's
  // own browser.
  std::string origin = r.Header("Origin");
  // Origin is compared with the port this connection actually arrived on; the configured port
  // stands in only when the socket's is not known.
  int port = r.Raw().local_port > 0 ? r.Raw().local_port : ListenPort();
  // Browsers attach Origin to cross-site posts, while plain page loads and command line tools
  // usually send none, so an absent header is accepted.
  return origin.empty() || IsOwnOrigin(origin, port);
}

// Works without a store or a loaded model: the paths are then empty and GAP is true. The page
// handler reads these values with typed get calls, so changing a value's type here makes the page
// throw.
Json State(core::App& app, const std::string& home) {
  auto store = app.Store();
  core::ModelFile mf = store ? store->StoredModel() : core::ModelFile{};
  core::DiffusionFile df = store ? store->DiffusionFile() : core::DiffusionFile{};
  // Derived from the stored paths alone, so MSTATUS reports a failed load even while a model is
  // running; GAP tells whether one is loaded.
  ModelView m = ZaruM(mf);
  auto [llm, err] = app.LLM();
  char a[64], b[300];
  std::snprintf(a, sizeof a, "http://localhost:%d", ListenPort());
  std::snprintf(b, sizeof b, "http://%s:%d", util::GetLocalIP().c_str(), ListenPort());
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
      {"RPC", store ? store->RpcServers() : std::vector<std::string>{}},
      {"RPC_ENV", RpcOverride()},
      {"DEVICES", DevicesJson(llm ? llm->Devices() : std::vector<core::ModelDevice>{})},
  };
}

// The handlers keep a reference to `app`, so it must outlive the router.
void Register(http::Router& r, core::App& app) {
  r.Get("/settings.html", [&app](http::Request& req, http::Response& w) {
    if (!Guard(req, w, true)) return;
    Json s = State(app, HomeDir());
    auto d = pages::PageData(app);
    // A name that State does not supply would be inserted as null by s[k], and get<std::string>()
    // would then throw, so a new name has to be added in both places.
    for (const char* k : {"MDESC", "MSTATUS", "LOADERR", "GGUF", "MMPROJ", "WHISPER", "LINKA", "LINKB", "VERSION", "HOME", "BOOT"})
      d.set(k, s[k].get<std::string>());
    d.set("GAP", s["GAP"].get<bool>());
    // These are the raw stored paths, empty when unset, whereas GGUF, MMPROJ and WHISPER above are
    // display texts that may read "-".
    const Json& mf = s["model"];
    const Json& df = s["diffusion"];
    d.set("CUR_GGUF", mf["GGUF"].get<std::string>());
    d.set("CUR_MMPROJ", mf["MMProj"].get<std::string>());
    d.set("CUR_WHISPER", mf["WHISPER"].get<std::string>());
    d.set("SDPM", df["MODEL"].get<std::string>());
    d.set("SDPV", df["VAE"].get<std::string>());
    d.set("SDPL", df["LLM"].get<std::string>());
    std::string rpc;
    // One entry per line: a:1 and b:2 give "a:1\nb:2\n", and CheckRpcServers accepts line breaks
    // as separators when the text comes back.
    for (const auto& entry : s["RPC"]) rpc += entry.get<std::string>() + "\n";
    d.set("CUR_RPC", rpc);
    pages::Render(w, "settings.html", d);
  });

  r.Get("/api/settings/state", [&app](http::Request& req, http::Response& w) {
    if (!Guard(req, w, false)) return;
    responses::Succeed(w, req, State(app, HomeDir()));
  });

  // The record type is spelled out because it cannot be deduced from a lambda. The lambda must
  // also stay free of captures to convert to the function pointer Saver takes.
  r.Post("/api/settings/model", Saver<core::ModelFile>(app, [](core::ModelFile& f) -> std::vector<Field> {
    return {{"GGUF", "GGUF 文件", &f.GGUF}, {"MMProj", "多模态投影文件", &f.MMProj}, {"WHISPER", "语音识别模型", &f.WHISPER}};
  }, &core::Storage::NoteModel));
  r.Post("/api/settings/diffusion", Saver<core::DiffusionFile>(app, [](core::DiffusionFile& f) -> std::vector<Field> {
    return {{"MODEL", "Diffusion 文件", &f.MODEL}, {"VAE", "VAE 文件", &f.VAE}, {"LLM", "LLM 文件", &f.LLM}};
  }, &core::Storage::NoteDiffusionFile));

  r.Post("/api/settings/rpc", [&app](http::Request& req, http::Response& w) {
    if (!Guard(req, w, false)) return;
    Json in;
    if (!ReadObject(req, w, &in)) return;
    std::vector<std::string> servers;
    // A missing "servers" is passed as null, which counts as an empty list, so posting {} clears
    // the stored servers. The check connects to every server and can hold this request for about 3
    // s.
    if (auto err = CheckRpcServers(in.contains("servers") ? in["servers"] : Json(), &servers))
      return responses::BadRequest(w, req, err.message());
    auto store = app.Store();
    if (!store) return responses::Error(w, req, base::Error::New("settings store unavailable"));
    if (auto err = store->NoteRpcServers(servers)) return responses::Error(w, req, err);
    responses::Succeed(w, req, {{"servers", servers}});
  });

  r.Get("/api/settings/browse", [](http::Request& req, http::Response& w) {
    if (!Guard(req, w, false)) return;
    Listing l;
    bool outside = false;
    if (auto err = ListHome(HomeDir(), req.Query("path"), req.Query("hidden") == "1", &l, &outside)) {
      // `outside` separates a folder beyond home, answered with 403, from one that is missing or
      // unreadable.
      if (outside) return responses::WriteEnvelope(w, 403, {403, err.message(), nullptr});
      return responses::BadRequest(w, req, err.message());
    }
    Json entries = Json::array();
    for (const auto& e : l.entries)
      entries.push_back({{"name", e.name}, {"path", e.path}, {"dir", e.dir}, {"size", e.size}});
    responses::Succeed(w, req, {{"path", l.path}, {"parent", l.parent}, {"entries", entries}});
  });

  r.Post("/api/settings/restart", [&app](http::Request& req, http::Response& w) {
    if (!Guard(req, w, false)) return;
    if (!app.Store()) return responses::Error(w, req, base::Error::New("restart unavailable"));
    // The connection does not survive the restart, so the client is told not to reuse it.
    // RestartProcess never returns, which is why it gets a detached thread instead of running
    // inside the finish callback.
    w.SetHeader("Connection", "close");
    responses::Succeed(w, req, "restarting");
    // Only once the answer is out, so the page learns that it worked.
    w.OnFinish([&app] { std::thread([&app] { RestartProcess(app); }).detach(); });
  });
}

}  // namespace settings_page
