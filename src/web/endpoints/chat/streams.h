#pragma once
// The streaming AI endpoints. Bodies are JSON records (rqs); without a model
// they answer the 500 envelope with the reason; otherwise the capability's
// answer streams as JSON lines (wps) and one answer runs per client address.
#include "duck/app.h"
#include "eatx/router.h"

namespace ai {

// In the api/ai group: POST /chat_stream, /kr_stream, /stop_gen.
void Register(eatx::Router& r, duck::App& app);
// In the api/my group: POST /chat_stream (the terse chat, ask_zero).
void RegisterZero(eatx::Router& r, duck::App& app);

// The start prefix of a toolbar action; nullptr for translation (any other action).
const char* ToolbarPrefix(const std::string& action);

}  // namespace ai
