/*
 * Converts between JSON payloads and the text, list and history types that capabilities use. Wrong
 * shapes come back as nullopt or empty text instead of an exception, so callers decide what is an
 * error.
 */
#include "core/interfaces/payload.h"

#include <strings.h>

namespace core {

std::optional<std::string> ReadText(const Payload& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : std::string();
}

std::string TextOr(const Payload& payload, const char* key) { return ReadText(payload, key).value_or(""); }

std::optional<std::vector<std::string>> ReadTextList(const Payload& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : value) {
    // One element of another kind rejects the whole list, not just that element.
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::optional<std::vector<ChatMessage>> ReadHistory(const Payload& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<ChatMessage> out;
  for (const auto& v : value) {
    if (!v.is_object()) return std::nullopt;
    ChatMessage m;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Skipping other kinds leaves the field empty but keeps the message.
      if (!it.value().is_string()) continue;
      // If both "Role" and "role" are present, the later one visited wins; sorted JSON keys make
      // that "role".
      if (strcasecmp(it.key().c_str(), "role") == 0) m.Role = it.value().get<std::string>();
      if (strcasecmp(it.key().c_str(), "content") == 0) m.Content = it.value().get<std::string>();
    }
    out.push_back(std::move(m));
  }
  return out;
}

Payload HistoryToJson(const std::vector<ChatMessage>& history) {
  Payload arr = Payload::array();
  for (const auto& m : history) arr.push_back({{"Role", m.Role}, {"Content", m.Content}});
  return arr;
}

}  // namespace core
