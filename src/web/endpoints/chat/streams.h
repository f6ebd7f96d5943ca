#pragma once
// The streaming AI endpoints. Bodies are JSON records (web/requests); without a model
// they answer the 500 envelope with the reason; otherwise the capability's
// answer streams as JSON lines (web/sinks) and one answer runs per client address.
#include "core/interfaces/app.h"
#include "web/http/router.h"

namespace chat_endpoints {

// In the api/ai group: POST /chat_stream, /kr_stream, /stop_gen.
void Register(http::Router& r, core::App& app);
// In the api/my group: POST /chat_stream (the terse chat, ask_zero).
void RegisterZero(http::Router& r, core::App& app);

// The start prefix of a toolbar action; nullptr for translation (any other action).
const char* ToolbarPrefix(const std::string& action);

}  // namespace chat_endpoints
