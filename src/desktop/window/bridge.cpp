/*
 * Translates between the page's JSON and the program's native calls. The decoders turn loosely
 * keyed objects into structs and throw std::invalid_argument on a wrong type; KRCall and
 * ToolBarCall then map an action to a named capability with its arguments. SimpleRequest sends an
 * HTTP request asynchronously through libsoup, with an Exchange that owns everything the request
 * needs until Finished deletes it. The remaining functions clear the cache folder, use the
 * clipboard and open addresses outside the window; their failures become returned text or are
 * silently dropped.
 */
#include "desktop/window/bridge.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/base/log.h"

namespace desktop {

using nlohmann::json;

namespace {

std::string Lower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which bytes above 127 are
  // where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value under `key` in any letter case (an exact match wins), or null.
const json* Field(const json& obj, const std::string& key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // Without an exact match the first hit in key order wins. The json type sorts its keys, so for
  // "page" an object holding both "PAGE" and "Page" gives the value of "PAGE".
  std::string lk = Lower(key);
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (Lower(it.key()) == lk) return &*it;
  return nullptr;
}

// Hands its argument back so the check can sit in an initialiser. The message names both sides, as
// in "cannot decode array into PageReq".
const json& RequireObject(const json& v, const char* what) {
  if (!v.is_object()) throw std::invalid_argument(std::string("cannot decode ") + v.type_name() + " into " + what);
  return v;
}

// A missing key leaves out as it was, whereas an explicit null sets it to the empty string through
// DecodeString.
void Text(const json& obj, const char* key, std::string& out) {
  const json* f = Field(obj, key);
  if (f) out = DecodeString(*f);
}

}  // namespace

std::string DecodeString(const json& v) {
  if (v.is_null()) return "";
  if (!v.is_string()) throw std::invalid_argument(std::string("cannot decode ") + v.type_name() + " into string");
  return v.get<std::string>();
}

// Null gives a default PageReq, and unknown keys are ignored. A wrong type throws, so the caller
// gets a whole request or none.
PageReq DecodePageReq(const json& v) {
  PageReq r;
  if (v.is_null()) return r;
  const json& o = RequireObject(v, "PageReq");
  Text(o, "page", r.page);
  Text(o, "kr_pdf", r.kr_pdf);
  Text(o, "kr_text", r.kr_text);
  Text(o, "kr_lang", r.kr_lang);
  if (const json* f = Field(o, "kr_images"); f && !f->is_null()) {
    if (!f->is_array()) throw std::invalid_argument("kr_images: not a list");
    // A null element becomes an empty string rather than being skipped, so positions in the list
    // are kept.
    for (const auto& e : *f) r.kr_images.push_back(DecodeString(e));
  }
  if (const json* f = Field(o, "kr_action"); f && !f->is_null()) {
    // Checked before the narrowing cast, which would turn 256 into 0. An unsigned number too large
    // for int64_t comes out negative and fails as well, and 101.0 is refused for being a float.
    if (!f->is_number_integer() || f->get<int64_t>() < 0 || f->get<int64_t>() > 255)
      throw std::invalid_argument("kr_action: not an unsigned 8-bit integer");
    r.kr_action = static_cast<uint8_t>(f->get<int64_t>());
  }
  return r;
}

core::ModelFile DecodeModelFile(const json& v) {
  core::ModelFile m;
  if (v.is_null()) return m;
  const json& o = RequireObject(v, "ModelFile");
  Text(o, "GGUF", m.GGUF);
  Text(o, "MMProj", m.MMProj);
  Text(o, "WHISPER", m.WHISPER);
  return m;
}

core::DiffusionFile DecodeDiffusionFile(const json& v) {
  core::DiffusionFile d;
  if (v.is_null()) return d;
  const json& o = RequireObject(v, "DiffusionFile");
  Text(o, "MODEL", d.MODEL);
  Text(o, "VAE", d.VAE);
  Text(o, "LLM", d.LLM);
  return d;
}

// Picks the capability for a page action and names its arguments from the request's fields; 101,
// for example, passes kr_text as source and kr_lang as target. A number outside 101 to 107 yields
// nullopt, which the caller must handle.
std::optional<CapCall> KRCall(const PageReq& r) {
  switch (r.kr_action) {
    case 101: return CapCall{"text_translate", {{"source", r.kr_text}, {"target", r.kr_lang}}, ""};
    case 102: return CapCall{"text_explain", {{"text", r.kr_text}}, ""};
    case 103: return CapCall{"pdf_extract", {{"path", r.kr_pdf}}, ""};
    case 104:
      return CapCall{"ask_anything",
                     {{"images", r.kr_images}, {"question", r.kr_text}, {"history", json::array()}}, ""};
    case 105: return CapCall{"ask_cai_gen", {{"question", r.kr_text}}, ""};
    case 106: return CapCall{"image_extract", {{"images", r.kr_images}}, ""};
    case 107: return CapCall{"image_describe", {{"images", r.kr_images}}, ""};
    default: return std::nullopt;
  }
}

// The last member is text that announces the work. For "ft-polish" the call is kr_tool_bar with
// way "ft-polish" and the text "\n\n▷ 正在润色...\n". An action matching neither the table nor
// ft-translate-en is treated as a request to explain.
CapCall ToolBarCall(const std::string& text, const std::string& action) {
  struct Row {
    const char* action;
    const char* label;
  };
  static const Row kToolBar[] = {
      {"ft-polish", "▷ 正在润色..."},
      {"ft-explain", "▷ 正在解读..."},
      {"ft-summarize", "▷ 正在总结..."},
      {"ft-key-points", "▷ 正在提取要点..."},
  };
  for (const auto& row : kToolBar)
    if (action == row.action)
      return CapCall{"kr_tool_bar", {{"text", text}, {"way", action}}, std::string("\n\n") + row.label + "\n"};
  if (action == "ft-translate-en")
    return CapCall{"text_translate", {{"source", text}, {"target", "English"}}, "\n\n▷ 中译英...\n"};
  return CapCall{"text_explain", {{"text", text}}, "\n\n▷*"};
}

namespace {

// Accepts the characters HTTP allows in a method or header name, which leaves out spaces, colons
// and line breaks.
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// Capitalises the first letter and each letter after a hyphen and lowers the rest: "x-API-key"
// becomes "X-Api-Key". A name with a character outside the token set is returned unchanged.
std::string CanonicalHeaderKey(const std::string& key) {
  for (unsigned char c : key)
    if (!IsTokenChar(c)) return key;
  std::string out = key;
  bool upper = true;
  for (auto& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

namespace {

// Owns one request from set-up to reply. SimpleRequest holds it until the send starts, then
// Finished deletes it, so the destructor covers early failures too and may find members still
// null.
struct Exchange {
  SoupSession* session = nullptr;
  SoupMessage* msg = nullptr;
  GCancellable* cancel = nullptr;
  guint timer = 0;
  bool timed_out = false;
  std::function<void(nlohmann::ordered_json)> done;
  ~Exchange() {
    // A nonzero id means the timeout has not fired. Removing it here keeps the callback from
    // running with a deleted Exchange.
    if (timer) g_source_remove(timer);
    if (cancel) g_object_unref(cancel);
    if (msg) g_object_unref(msg);
    if (session) g_object_unref(session);
  }
};

nlohmann::ordered_json Failure(const std::string& text) { return {{"success", false}, {"error", text}}; }

bool ValidMethod(const std::string& m) {
  if (m.empty()) return false;
  for (unsigned char c : m)
    if (!IsTokenChar(c)) return false;
  return true;
}

// Bytes of a binary body shown as Base64; the rest is only counted.
constexpr size_t kBinaryShown = 64 * 1024;

void Finish(GObject* source, GAsyncResult* res, Exchange* ex) {
  GError* err = nullptr;
  GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), res, &err);
  // Any failure to get a response ends here, including a cancelled one; timed_out tells our own
  // timeout from other errors.
  if (!body) {
    std::string why = ex->timed_out ? "no answer within " + std::to_string(kRequestTimeoutSeconds) + " seconds"
                                    : (err ? err->message : "unknown error");
    if (err) g_error_free(err);
    ex->done(Failure("Request failed: " + why));
    return;
  }
  gsize n = 0;
  const char* p = static_cast<const char*>(g_bytes_get_data(body, &n));
  // GLib may give a null pointer for an empty body, which std::string must not receive.
  std::string bytes(p ? p : "", n);
  g_bytes_unref(body);
  const char* reason = soup_message_get_reason_phrase(ex->msg);
  std::string status = std::to_string(soup_message_get_status(ex->msg)) + " " + (reason ? reason : "");
  const char* type = soup_message_headers_get_content_type(soup_message_get_response_headers(ex->msg), nullptr);
  // An HTTP error status still counts as success, because a response arrived: a 404 is shown as
  // "Status: 404 Not Found" followed by its body.
  ex->done({{"success", true}, {"data", "Status: " + status + "\n\n" + BodyView(bytes, type ? type : "")}});
}

void Finished(GObject* source, GAsyncResult* res, gpointer data) {
  // Takes ownership back from the raw pointer given to libsoup, so the Exchange is freed on every
  // way out.
  std::unique_ptr<Exchange> ex(static_cast<Exchange*>(data));
  try {
    Finish(source, res, ex.get());
  } catch (const std::exception& e) {
    base::DefaultLogger()->Error("developer HTTP client failed", {{"error", std::string(e.what())}});
    try {
      // Tries once more to give the page an answer, so its call does not stay open. If that throws
      // too, the failure is only logged.
      ex->done(Failure(std::string("Request failed: ") + e.what()));
    } catch (...) {
      base::DefaultLogger()->Error("developer HTTP client: the page could not be told");
    }
  }
}

}  // namespace

// Reads the request text, validates it and starts the exchange. Bad input calls done before this
// function returns; once sending has begun, done is called later from the main loop. Callers must
// cope with both.
void SimpleRequest(const std::string& text, std::function<void(nlohmann::ordered_json)> done) {
  json req = json::parse(text, nullptr, false);
  std::string method, url, cookies, body;
  std::vector<std::pair<std::string, std::string>> headers;
  try {
    // Parsing was done without exceptions, so a syntax error is thrown here to share the "Invalid
    // JSON" reply with the decoding errors.
    if (req.is_discarded()) throw std::invalid_argument("syntax error in request text");
    if (!req.is_null()) {
      RequireObject(req, "postmanRequest");
      Text(req, "method", method);
      Text(req, "url", url);
      Text(req, "cookies", cookies);
      Text(req, "body", body);
      if (const json* h = Field(req, "headers"); h && !h->is_null()) {
        RequireObject(*h, "map[string]string");
        for (auto it = h->begin(); it != h->end(); ++it) headers.emplace_back(it.key(), DecodeString(it.value()));
      }
    }
  } catch (const std::exception& e) {
    done(Failure(std::string("Invalid JSON: ") + e.what()));
    return;
  }

  if (method.empty()) method = "GET";
  // The method is written into the request line, where a space or line break would change its
  // structure.
  if (!ValidMethod(method)) {
    done(Failure("Failed to create request: invalid method \"" + method + "\""));
    return;
  }
  GError* err = nullptr;
  GUri* uri = g_uri_parse(url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &err);
  if (!uri) {
    std::string why = err ? err->message : "invalid address";
    if (err) g_error_free(err);
    done(Failure("Failed to create request: " + why));
    return;
  }
  std::string scheme = Lower(g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "");
  if (scheme != "http" && scheme != "https") {
    g_uri_unref(uri);
    done(Failure("Request failed: unsupported protocol scheme \"" + scheme + "\""));
    return;
  }

  auto ex = std::make_unique<Exchange>();
  ex->done = std::move(done);
  ex->msg = soup_message_new_from_uri(method.c_str(), uri);
  g_uri_unref(uri);
  if (!ex->msg) {
    ex->done(Failure("Failed to create request: invalid address"));
    return;
  }
  SoupMessageHeaders* h = soup_message_get_request_headers(ex->msg);
  // Replacing rather than appending leaves one value per name, even if the object spells it in two
  // letter cases. The cookies field goes in last and overrides a Cookie header from the list.
  for (const auto& [k, v] : headers) soup_message_headers_replace(h, CanonicalHeaderKey(k).c_str(), v.c_str());
  if (!cookies.empty()) soup_message_headers_replace(h, "Cookie", cookies.c_str());
  if (!body.empty()) {
    GBytes* b = g_bytes_new(body.data(), body.size());
    // A null content type leaves a Content-Type header set above unchanged. The message keeps its
    // own reference to the bytes.
    soup_message_set_request_body_from_bytes(ex->msg, nullptr, b);
    g_bytes_unref(b);
  }
  ex->session = soup_session_new();
  ex->cancel = g_cancellable_new();
  Exchange* raw = ex.get();
  ex->timer = g_timeout_add_seconds(kRequestTimeoutSeconds, [](gpointer p) -> gboolean {
    auto* e = static_cast<Exchange*>(p);
    // Returning G_SOURCE_REMOVE ends this source, so the id is cleared to stop the destructor
    // removing it again. Cancelling makes the send complete with an error, and that brings
    // Finished to report and clean up.
    e->timer = 0;
    e->timed_out = true;
    g_cancellable_cancel(e->cancel);
    return G_SOURCE_REMOVE;
  }, raw);
  ex.release();  // Finished owns it from here
  soup_session_send_and_read_async(raw->session, raw->msg, G_PRIORITY_DEFAULT, raw->cancel, Finished, raw);
}

std::string BodyView(const std::string& bytes, const std::string& type) {
  // With an explicit length, GLib also rejects zero bytes, so text containing one is shown as
  // binary.
  if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) return bytes;
  std::string head = "[binary body: " + std::to_string(bytes.size()) + " bytes, " +
                     (type.empty() ? std::string("no content type") : type) + "]\nBase64";
  // For a 100000-byte image/png body the heading reads "[binary body: 100000 bytes, image/png]"
  // and "Base64 (first 65536 bytes):". Those bytes encode to 87384 characters, split into lines of
  // 76.
  size_t shown = std::min(bytes.size(), kBinaryShown);
  if (shown < bytes.size()) head += " (first " + std::to_string(shown) + " bytes)";
  head += ":\n";
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), shown);
  std::string text = b64;
  g_free(b64);
  for (size_t i = 0; i < text.size(); i += 76) head += text.substr(i, 76) + "\n";
  return head;
}

// Returns an empty string on success, otherwise a message for the user. It stops at the first
// entry it cannot delete, leaving the later ones in place; a cache folder that does not exist is
// reported as a read failure.
std::string BindCleanCache() {
  namespace fs = std::filesystem;
  std::string base;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) {
    base = x;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.cache";
  } else {
    return "获取缓存目录发生异常：neither $XDG_CACHE_HOME nor $HOME are defined";
  }
  fs::path dir = fs::path(base) / "com.tessin.zaru";
  std::error_code ec;
  std::vector<fs::path> entries;
  // Paths are collected before anything is deleted, since changing a directory while iterating
  // over it may or may not show up in the iteration. Sorting then fixes the order of removal.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return "读取缓存目录发生异常：" + ec.message();
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    std::string name = e.filename().string();
    // The log file is left in place; other entries go, folders with all their contents.
    if (name == "zaru.log.log") {
      base::DefaultLogger()->Debug("IGNORE");
      continue;
    }
    fs::remove_all(e, ec);
    if (ec) return "警告: 删除旧缓存文件失败 " + name + ": " + ec.message();
  }
  return "";
}

std::string PasteClipboard() {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!cb) return "初始化剪切板失败： no display";
  // Waits by running the main loop, so other callbacks can run before it returns. Null means the
  // clipboard holds no text and becomes an empty string.
  gchar* t = gtk_clipboard_wait_for_text(cb);
  std::string out = t ? t : "";
  g_free(t);
  return out;
}

void CopyClipboard(const std::string& text) {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!cb) return;
  gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
  // Asks the desktop's clipboard manager to keep the text, which would otherwise vanish when this
  // process exits.
  gtk_clipboard_store(cb);
}

void OpenExternal(const std::string& address) {
  // Only ever an address: something that xdg-open could read as an option is
  // not passed on.
  if (address.empty() || address[0] == '-') return;
  // The address is a single argument and no shell is involved, so spaces and quotes in it need no
  // escaping. A failed start is not reported.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(address.c_str()), nullptr};
  g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace desktop
