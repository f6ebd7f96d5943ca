#pragma once
// The settings page of the web interface and its endpoints:
//   GET  /settings.html             the page (model, paths, addresses, version)
//   GET  /api/settings/state        the same facts as JSON
//   POST /api/settings/model        {GGUF, MMProj, WHISPER}: checked, then NoteModel
//   POST /api/settings/diffusion    {MODEL, VAE, LLM}: checked, then NoteDiffusionFile
//   POST /api/settings/rpc          {servers: ["host:port", …]}: each checked, then NoteRpcServers
//   GET  /api/settings/browse       ?path=&hidden=1: folders and model files inside home
//   POST /api/settings/restart      answers, then restarts the process
// Every one of them answers 403 unless the client is on a loopback address,
// the Host names this machine and a browser's Origin (when sent) does too.
// A path that fails its check is refused with the reason and nothing is stored.
#include <string>

#include "core/interfaces/app.h"
#include "web/http/request.h"
#include "web/http/router.h"
#include "web/responses/envelope.h"

namespace settings_page {

void Register(http::Router& r, core::App& app);

// True when the request may use the settings (see above).
bool LocalRequest(const http::Request& r);

// The facts the page shows; `home` is the browser's root.
responses::Json State(core::App& app, const std::string& home);

}  // namespace settings_page
