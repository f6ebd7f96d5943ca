#pragma once
// The OpenAI-compatible API: GET /v1/models and POST /v1/chat/completions.
// Chat calls go through App::RunWebCall ("chat_completion") with a key of
// their own, so they queue for the web calls' slots and each runs to its end;
// a client that hangs up stops its own generation only.
#include "core/interfaces/app.h"
#include "web/http/router.h"

namespace openai {

// Registers the group "v1" on the router's current level.
void Register(http::Router& r, core::App& app);

}  // namespace openai
