#pragma once
// Files built into the program: "pages/<name>" templates and "static/<path>"
// files, as they were in the source tree (and the vendored npm files under
// static/). Read-only and safe from any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace assets {

struct Entry {
  const char* name;
  std::string_view data;
};

// The file of that exact name, or nullopt.
std::optional<std::string_view> Get(std::string_view name);
// Names that begin with `prefix`, sorted.
std::vector<std::string> List(std::string_view prefix);

}  // namespace assets
