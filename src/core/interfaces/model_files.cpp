/*
 * Recognises Hunyuan models by searching their description, ignoring case.
 */
#include "core/interfaces/model_files.h"

#include <algorithm>
#include <cctype>

namespace core {

bool IsHYMTModel(std::string_view description) {
  std::string lower(description);
  // Taking unsigned char matters: std::tolower is undefined for other negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("hunyuan") != std::string::npos;
}

}  // namespace core
