#pragma once
// The JSON envelope of every non-streaming API reply, {code, msg, data} in
// that order (data omitted when null), written as application/json with
// <, >, & escaped as \u003c, \u003e, \u0026 and one trailing newline.
#include <nlohmann/json.hpp>
#include <string>

#include "core/base/error.h"
#include "web/http/request.h"
#include "web/http/response.h"

namespace responses {

using Json = nlohmann::ordered_json;

// JSON text with HTML-sensitive characters (and U+2028/U+2029) escaped;
// invalid UTF-8 becomes U+FFFD. No trailing newline.
std::string EncodeJSON(const Json& v);

struct APIResponse {
  int code = 0;
  std::string msg;
  Json data;  // null: key omitted
  Json ToJson() const;
};

// Writes status, Content-Type: application/json and the encoded envelope.
void WriteEnvelope(http::Response& w, int status, const APIResponse& body);

// 200 {code: 0, msg: "success", data}
void Succeed(http::Response& w, http::Request& r, const Json& data = nullptr);
// 400 {code: 2, msg: "Invalid request content or format", data}
void BadRequest(http::Response& w, http::Request& r, const Json& data = nullptr);
// 500 {code: -100, msg: "Internal server error", data: err's text}. Inside a
// started stream the envelope is appended as one more line.
void Error(http::Response& w, http::Request& r, const base::Error& err);

// The result of every endpoint that produces a file.
struct Download {
  std::string downloadName;
  std::string downloadUrl;  // under /cache/
  Json ToJson() const { return Json{{"downloadName", downloadName}, {"downloadUrl", downloadUrl}}; }
};

}  // namespace responses
