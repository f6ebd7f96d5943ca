/*
 * Fills request records from the fields of a decoded body, stopping at the first error. ValidBody
 * runs Decode through DecodeBody and calls Check only when that succeeded, so Check works on
 * decoded values. A field absent from the body keeps the record's default. Chat history takes a
 * longer path: each earlier message is rebuilt under fixed key names before it is stored.
 */
#include "web/requests/records.h"

#include <strings.h>

namespace requests {

// The bounds are those of a signed 8-bit integer; an absent action stays 0.
base::Error B62::Decode(const Fields& f) {
  if (auto err = f.Text("input", "Input", &input)) return err;
  return f.Int("action", "Action", -128, 127, &action);
}

// Missing and empty text fail alike, because Decode leaves the default empty string when the key
// is absent.
base::Error Base64File::Check() const {
  if (text.empty()) return base::Error::New(" Base64 to File: empty text");
  return {};
}

base::Error TingTing::Check() const {
  if (text.empty()) return base::Error::New("TingTing(): empty text");
  return {};
}

namespace {

// One chat message in its stored form.
base::Error NormaliseMessage(const Json& in, Json* out) {
  if (!in.is_object())
    return base::Error::New("json: cannot unmarshal " + std::string(in.is_array() ? "array" : in.is_string() ? "string" : "value") +
                            " into field HunYuan.more of type ChatMessage");
  static const struct {
    const char* key;
    bool list;
  } kKeys[] = {{"Role", false},     {"Content", false}, {"Contents", true},        {"ToolCallId", false},
               {"ToolCalls", true}, {"FileIDs", true},  {"ReasoningContent", false}};
  *out = Json::object();
  // Walking the table instead of the input fixes the key order and drops unknown keys:
  // {"content":"hi","role":"user","x":1} becomes {"Role":"user","Content":"hi"}.
  for (const auto& k : kKeys) {
    const Json* v = nullptr;
    // An exact key wins; otherwise the first key that differs only in case is taken.
    if (auto it = in.find(k.key); it != in.end()) v = &*it;
    for (auto it = in.begin(); !v && it != in.end(); ++it)
      if (strcasecmp(it.key().c_str(), k.key) == 0) v = &*it;
    // Null counts as absent, so it is skipped before the type checks could reject it.
    if (!v || v->is_null()) continue;
    if (k.list) {
      if (!v->is_array())
        return base::Error::New(std::string("json: cannot unmarshal value into field ChatMessage.") + k.key + " of type list");
      if (!v->empty()) (*out)[k.key] = *v;
    } else {
      if (!v->is_string())
        return base::Error::New(std::string("json: cannot unmarshal value into field ChatMessage.") + k.key + " of type string");
      if (!v->get<std::string>().empty()) (*out)[k.key] = *v;
    }
  }
  return {};
}

}  // namespace

base::Error ChatRequest::Decode(const Fields& f) {
  if (auto err = f.Text("message", "Message", &message)) return err;
  const Json* m = f.Raw("more", "More");
  // Absent or null history is no error and leaves the default empty array.
  if (!m || m->is_null()) return {};
  if (!m->is_array()) return f.TypeError("more", *m, "[]ChatMessage");
  more = Json::array();
  for (const auto& e : *m) {
    Json msg;
    // One bad message fails the whole request, and the messages already added stay in the record.
    if (auto err = NormaliseMessage(e, &msg)) return err;
    more.push_back(std::move(msg));
  }
  return {};
}

base::Error KrPen::Decode(const Fields& f) {
  if (auto err = f.Text("kr_text", "KrText", &kr_text)) return err;
  if (auto err = f.Text("kr_lang", "KrLang", &kr_lang)) return err;
  return f.Text("kr_action", "KrAction", &kr_action);
}

base::Error GenImg::Decode(const Fields& f) {
  if (auto err = f.Text("prompt", "Prompt", &prompt)) return err;
  if (auto err = f.Text("negative_prompt", "NegativePrompt", &negative_prompt)) return err;
  if (auto err = f.Int("width", "Width", INT32_MIN, INT32_MAX, &width)) return err;
  return f.Int("height", "Height", INT32_MIN, INT32_MAX, &height);
}

}  // namespace requests
