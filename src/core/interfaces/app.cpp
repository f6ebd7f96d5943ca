/*
 * Tests whether the loaded model's description marks it as Hunyuan.
 */
#include "core/interfaces/app.h"

#include "core/interfaces/model_files.h"

namespace core {

bool HYMT(App& app) {
  auto [llm, err] = app.LLM();
  return llm != nullptr && core::IsHYMTModel(llm->DESC());
}

}  // namespace core
