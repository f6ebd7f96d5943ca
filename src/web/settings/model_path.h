#pragma once
// Checking a model path typed on the settings page before it is stored.
#include <string>

#include "core/base/error.h"

namespace settings_page {

// The user's home folder: $HOME, else the password database; "" when neither.
std::string HomeDir();

// "" stays "" (the setting is cleared). Otherwise "~" or "~/..." is expanded
// with `home`, and the path must be absolute, exist, be a regular file (links
// are followed) and open for reading. On success *out is the path to store;
// on failure the error says which file (`label`) and why, in the user's words.
base::Error CheckModelFile(const std::string& label, const std::string& typed, const std::string& home,
                           std::string* out);

}  // namespace settings_page
