#pragma once
// Finding external programs.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace programs {

// The shared "binary not found on PATH" value; callers test for it with
// err.Is(programs::ErrNotFound()) to show their own not-installed messages.
const base::Error& ErrNotFound();

// Looks `name` up in the absolute directories of PATH (the full path found is
// returned), then tries each fallback in order (returned exactly as written).
// Only executable regular files count. None: ErrNotFound().
std::pair<std::string, base::Error> ResolveBinary(std::string_view name, const std::vector<std::string>& fallbacks);

}  // namespace programs
