/*
 * Loads the engine first and builds the capabilities on it, filling *out only after the engine has
 * loaded.
 */
#include "app/app.h"
#include "capabilities/registry.h"

namespace app {

base::Error LoadEngine(const core::ModelFile& paths, const std::string& lib_dir, const std::string& speech_lib_dir,
                       bool debug, LoadedModel* out) {
  std::unique_ptr<engine::LocalAI> model;
  if (auto e = engine::LocalAI::New(paths.GGUF, lib_dir, paths.MMProj, debug, &model, paths.RPC)) return e;
  // The registry gets a raw pointer, which survives the move below because the engine object
  // itself stays in place.
  out->caps = capabilities::NewRegistry(model.get(), speech_lib_dir, paths.WHISPER);
  out->llm = std::move(model);
  return {};
}

}  // namespace app
