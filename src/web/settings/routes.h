#pragma once
// The settings page of the web interface and its endpoints:
//   GET  /settings.html             the page (model, paths, addresses, version)
//   GET  /api/settings/state        the same facts as JSON
//   POST /api/settings/model        {GGUF, MMProj, WHISPER}: checked, then NoteGGUFPath
//   POST /api/settings/diffusion    {MODEL, VAE, LLM}: checked, then NoteDiffusionFile
//   GET  /api/settings/browse       ?path=&hidden=1: folders and model files inside home
//   POST /api/settings/restart      answers, then restarts the process
// Every one of them answers 403 unless the client is on a loopback address,
// the Host names this machine and a browser's Origin (when sent) does too.
// A path that fails its check is refused with the reason and nothing is stored.
#include <string>

#include "duck/app.h"
#include "eatx/request.h"
#include "eatx/router.h"
#include "eatxr/envelope.h"

namespace setx {

void Register(eatx::Router& r, duck::App& app);

// True when the request may use the settings (see above).
bool LocalRequest(const eatx::Request& r);

// The facts the page shows; `home` is the browser's root.
eatxr::Json State(duck::App& app, const std::string& home);

}  // namespace setx
