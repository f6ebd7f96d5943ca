/*
 * Shortens a file path to the name shown to users.
 */
#include "capabilities/frame.h"

namespace capabilities {

std::string DisplayName(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // For example, "/up/a.pngzaru__cache__7" becomes "a.png".
  auto at = name.find("zaru__cache__");
  return at == std::string::npos ? name : name.substr(0, at);
}

}  // namespace capabilities
