#include "app/app.h"
#include "caps/registry.h"

namespace app {

base::Error LoadEngine(const ta::ModelFile& paths, const std::string& lib_dir, const std::string& speech_lib_dir,
                       bool debug, LoadedModel* out) {
  std::unique_ptr<krai::LocalAI> model;
  if (auto e = krai::LocalAI::New(paths.GGUF, lib_dir, paths.MMProj, debug, &model)) return e;
  out->caps = caps::NewRegistry(model.get(), speech_lib_dir, paths.WHISPER);
  out->llm = std::move(model);
  return {};
}

}  // namespace app
