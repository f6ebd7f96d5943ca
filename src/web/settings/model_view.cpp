/*
 * Builds the displayed model texts; without a GGUF path, other stored paths stay hidden.
 */
#include "web/settings/model_view.h"

namespace settings_page {

ModelView ZaruM(const core::ModelFile& mf) {
  if (!mf.GGUF.empty()) return {mf.WHISPER, mf.GGUF, mf.MMProj, "未能成功加载"};
  return {"-", "未加载任何模型", "-", "未加载"};
}

}  // namespace settings_page
