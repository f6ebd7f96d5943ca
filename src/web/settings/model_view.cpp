#include "setx/model_view.h"

namespace setx {

ModelView ZaruM(const ta::ModelFile& mf) {
  if (!mf.GGUF.empty()) return {mf.WHISPER, mf.GGUF, mf.MMProj, "未能成功加载"};
  return {"-", "未加载任何模型", "-", "未加载"};
}

}  // namespace setx
