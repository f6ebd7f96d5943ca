#pragma once
// The body of POST /v1/chat/completions, read into what the chat_completion
// capability takes. Unknown fields are ignored; a field of the wrong type or
// out of range is an error naming it (JSON null counts as absent).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/interfaces/payload.h"

namespace openai {

// An image part: its bytes and the file extension its media type implies.
struct ImagePart {
  std::string bytes;
  std::string ext;  // "png", "jpg", ...
};

struct ChatRequest {
  std::vector<core::ChatMessage> messages;  // text only; parts joined by newlines
  std::vector<ImagePart> images;            // from user messages, in order
  bool stream = false;
  bool include_usage = false;  // stream_options.include_usage
  std::optional<int64_t> max_tokens;
  core::Payload sampler = core::Payload::object();  // the capability's sampler keys
  std::vector<std::string> stop;
};

// A bad request: the message for the client and the offending field.
struct BadField {
  std::string message;
  std::string param;
};

// Parses `body`; false with *bad set when it is not a valid request.
bool ParseChatRequest(const std::string& body, ChatRequest* out, BadField* bad);

}  // namespace openai
