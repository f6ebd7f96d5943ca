#pragma once
// "<op> <path>: <reason>" for a failed system call, the reason in lower case
// ("open /x: no such file or directory").
#include <cctype>
#include <cstring>
#include <string>

#include "core/base/error.h"

namespace drop_endpoints {

inline base::Error PathError(const std::string& op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return base::Error::New(op + " " + path + ": " + reason);
}

}  // namespace drop_endpoints
