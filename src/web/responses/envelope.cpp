/*
 * Builds API replies and writes them as escaped JSON. The reply helpers pick the status, code and
 * message and pass them to WriteEnvelope, which encodes the whole body before it touches the
 * response.
 */
#include "web/responses/envelope.h"

namespace responses {

std::string EncodeJSON(const Json& v) {
  std::string s = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // U+2028 is the bytes E2 80 A8: this skips the last two and the loop step skips the first.
      i += 2;
    } else out += c;
  }
  return out;
}

Json APIResponse::ToJson() const {
  Json j = {{"code", code}, {"msg", msg}};
  if (!data.is_null()) j["data"] = data;
  return j;
}

void WriteEnvelope(http::Response& w, int status, const APIResponse& body) {
  std::string text;
  // Encoding comes before any header, so a failure can still switch to a plain-text 500.
  try {
    text = EncodeJSON(body.ToJson()) + "\n";
  } catch (const std::exception& e) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetStatus(500);
    w.Write(std::string(e.what()) + "\n");
    return;
  }
  w.SetHeader("Content-Type", "application/json");
  w.SetStatus(status);
  w.Write(text);
}

void Succeed(http::Response& w, http::Request&, const Json& data) {
  WriteEnvelope(w, 200, {0, "success", data});
}

void BadRequest(http::Response& w, http::Request&, const Json& data) {
  WriteEnvelope(w, 400, {2, "Invalid request content or format", data});
}

void Error(http::Response& w, http::Request&, const base::Error& err) {
  WriteEnvelope(w, 500, {-100, "Internal server error", err.message()});
}

}  // namespace responses
