#include "duck/app.h"

#include "ta/model_files.h"

namespace duck {

bool HYMT(App& app) {
  auto [llm, err] = app.LLM();
  return llm != nullptr && ta::IsHYMTModel(llm->DESC());
}

}  // namespace duck
