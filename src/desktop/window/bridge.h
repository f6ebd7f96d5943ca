#pragma once
// The work behind the bridge functions, apart from the window so it can be
// tested on its own. Decoders throw std::invalid_argument for arguments that
// do not fit (the bridge rejects the call then).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/interfaces/payload.h"
#include "core/interfaces/model_files.h"

namespace desktop {

// A desktop page's capability request.
struct PageReq {
  std::string page;
  std::string kr_pdf;
  std::string kr_text;
  std::vector<std::string> kr_images;
  std::string kr_lang;
  uint8_t kr_action = 0;
};

// Record decoding: keys matched in any letter case, missing keys left empty,
// null counts as the empty record.
PageReq DecodePageReq(const nlohmann::json& v);
core::ModelFile DecodeModelFile(const nlohmann::json& v);
core::DiffusionFile DecodeDiffusionFile(const nlohmann::json& v);
// A string argument; null reads as "".
std::string DecodeString(const nlohmann::json& v);

struct CapCall {
  std::string cap;
  core::Payload payload;
  std::string prefix;  // the sink's start prefix; empty means the default
};

// The call that an action code 101-107 selects; nullopt for any other code.
std::optional<CapCall> KRCall(const PageReq& req);
// The call behind a toolbar action.
CapCall ToolBarCall(const std::string& text, const std::string& action);

// "content-type" -> "Content-Type"; keys with characters that cannot be in a
// header name are returned unchanged.
std::string CanonicalHeaderKey(const std::string& key);

// Seconds the developer HTTP client waits for a whole exchange.
constexpr int kRequestTimeoutSeconds = 60;
// Performs the developer HTTP client's request without blocking the main
// loop; `done` gets the bindFuncResp object on the main thread.
void SimpleRequest(const std::string& text, std::function<void(nlohmann::ordered_json)> done);

// A response body for the developer HTTP client's view: UTF-8 text as it is;
// anything else as a line with its size and `type`, then Base64 (at most the
// first 64 KiB, in lines of 76).
std::string BodyView(const std::string& bytes, const std::string& type);

// Empties the program's cache folder except the log; "" or the failure text.
std::string BindCleanCache();

// Clipboard (main thread).
std::string PasteClipboard();
void CopyClipboard(const std::string& text);

// Opens an address with xdg-open without waiting; failures are not reported.
void OpenExternal(const std::string& address);

}  // namespace desktop
