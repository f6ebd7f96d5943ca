#pragma once
// The settings page's file browser: folders and model files, never outside
// the user's home folder. Every path is resolved (links and "..") before it
// is checked, so neither a ".." nor a link can lead out.
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace settings_page {

struct BrowseEntry {
  std::string name;
  std::string path;  // resolved, inside home
  bool dir = false;
  int64_t size = 0;  // files only
};

struct Listing {
  std::string path;    // the listed folder, resolved
  std::string parent;  // "" at the home folder itself
  std::vector<BrowseEntry> entries;  // folders first, then files, each by name
};

// True for names ending in .gguf, .bin or .safetensors (any letter case).
bool IsModelFileName(const std::string& name);

// Lists `where` ("" = home; absolute, or relative to home). *outside is set
// when the folder resolves outside `home` (nothing is listed then). Entries
// whose resolved target lies outside home are left out, as are names starting
// with "." unless `hidden`. At most `limit` entries.
base::Error ListHome(const std::string& home, const std::string& where, bool hidden, Listing* out, bool* outside,
                     size_t limit = 5000);

}  // namespace settings_page
