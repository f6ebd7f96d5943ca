#pragma once
// What a settings page shows for the stored model paths. No window code, so
// both the desktop and the web pages can use it.
#include <string>

#include "core/interfaces/model_files.h"

namespace settings_page {

struct ModelView {
  std::string whisper, gguf, mmproj, status;
};

// With a GGUF path stored: the three paths and "未能成功加载" (shown only when
// no model is loaded); without: "-", "未加载任何模型", "-", "未加载".
ModelView ZaruM(const core::ModelFile& mf);

}  // namespace settings_page
