#pragma once
// Request records. Each has Decode (from the body's fields, see decode.h)
// and Check (its own rule, success when none). ValidBody decodes and checks
// one, answering BadRequest with the error's text on failure:
//   requests::ChatRequest in;
//   if (!requests::ValidBody(w, r, &in)) return;   // the 400 envelope is sent
#include <cstdint>
#include <string>

#include "core/base/error.h"
#include "web/http/request.h"
#include "web/http/response.h"
#include "web/responses/envelope.h"
#include "web/requests/decode.h"

namespace requests {

struct B62 {
  std::string input;
  int64_t action = 0;  // 1 encode, 2 decode
  static constexpr const char* kName = "B62";
  base::Error Decode(const Fields& f);
  base::Error Check() const { return {}; }
};

struct Base64File {
  std::string text;
  static constexpr const char* kName = "Base64File";
  base::Error Decode(const Fields& f) { return f.Text("text", "Text", &text); }
  base::Error Check() const;
};

struct TingTing {
  std::string text;
  static constexpr const char* kName = "TingTing";
  base::Error Decode(const Fields& f) { return f.Text("text", "Text", &text); }
  base::Error Check() const;
};

// A chat request: the question and the earlier messages. `more` holds the
// messages with the keys Role, Content, Contents, ToolCallId, ToolCalls,
// FileIDs, ReasoningContent (matched case-insensitively, empty ones omitted).
struct ChatRequest {
  std::string message;
  Json more = Json::array();
  static constexpr const char* kName = "HunYuan";
  base::Error Decode(const Fields& f);
  base::Error Check() const { return {}; }
};

struct KrPen {
  std::string kr_text, kr_lang, kr_action;
  static constexpr const char* kName = "KrPen";
  base::Error Decode(const Fields& f);
  base::Error Check() const { return {}; }
};

struct GenImg {
  std::string prompt, negative_prompt;
  int64_t width = 0, height = 0;
  static constexpr const char* kName = "GenImg";
  base::Error Decode(const Fields& f);
  base::Error Check() const { return {}; }
};

template <typename T>
bool ValidBody(http::Response& w, http::Request& r, T* record) {
  base::Error err = DecodeBody(r, T::kName, [&](const Fields& f) { return record->Decode(f); });
  if (!err) err = record->Check();
  if (err) {
    responses::BadRequest(w, r, err.message());
    return false;
  }
  return true;
}

}  // namespace requests
