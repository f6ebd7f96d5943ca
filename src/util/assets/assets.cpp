/*
 * Looks up built-in files in one read-only table, by binary search for an exact name or by a full
 * scan for a prefix.
 */
#include "util/assets/assets.h"

#include <algorithm>

namespace assets {

extern const Entry kEntries[];
extern const size_t kEntryCount;

std::optional<std::string_view> Get(std::string_view name) {
  // The table is sorted by name.
  auto first = kEntries, last = kEntries + kEntryCount;
  auto it = std::lower_bound(first, last, name, [](const Entry& e, std::string_view n) { return e.name < n; });
  // lower_bound lands on the next greater name when the wanted one is missing, hence the equality
  // test.
  if (it != last && it->name == name) return it->data;
  return std::nullopt;
}

std::vector<std::string> List(std::string_view prefix) {
  std::vector<std::string> out;
  for (size_t i = 0; i < kEntryCount; ++i) {
    std::string_view n = kEntries[i].name;
    if (n.substr(0, prefix.size()) == prefix) out.emplace_back(n);
  }
  return out;
}

}  // namespace assets
