#pragma once
// The payload of a capability call: a JSON object. Chat history entries are
// objects with "Role" and "Content"; image lists are arrays of path texts.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace core {

using Payload = nlohmann::json;

struct ChatMessage {
  std::string Role;
  std::string Content;
};

// Reading rules shared by every capability:
// a present text key of another kind reads as ""; absent is std::nullopt.
std::optional<std::string> ReadText(const Payload& payload, const char* key);
// Text or "" when absent or of another kind.
std::string TextOr(const Payload& payload, const char* key);
// A list of texts. nullopt when the value is not an array of strings.
std::optional<std::vector<std::string>> ReadTextList(const Payload& value);
// A list of chat messages. nullopt when the value is not an array of objects.
// Keys are matched case-insensitively; a missing role or content is "".
std::optional<std::vector<ChatMessage>> ReadHistory(const Payload& value);
// The canonical payload form of a history.
Payload HistoryToJson(const std::vector<ChatMessage>& history);

}  // namespace core
