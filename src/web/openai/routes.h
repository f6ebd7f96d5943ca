#pragma once
// The OpenAI-compatible API: GET /v1/models and POST /v1/chat/completions.
// Chat calls go through App::CallCapWP ("chat_completion") with the client
// address as page key, so they share the web calls' limit and per-address
// cancellation; a client that hangs up stops its generation.
#include "duck/app.h"
#include "eatx/router.h"

namespace oai {

// Registers the group "v1" on the router's current level.
void Register(eatx::Router& r, duck::App& app);

}  // namespace oai
