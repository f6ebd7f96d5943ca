#pragma once
// Result and upload files that no other request can share: each is created
// with O_EXCL under a name with a random suffix, so two requests in the same
// second (or millisecond) never get one file. Safe from any thread.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"

namespace files {

// Eight random lower-case hexadecimal digits (kernel randomness).
std::string RandomSuffix();

// An open file created by CreateUnique; the caller closes `fd`.
struct NewFile {
  std::string path;
  std::string name;  // the last element of path
  int fd = -1;
};

// Creates <dir>/<stem><middle>_<RandomSuffix()><ext> exclusively (a fresh
// suffix while the name is taken), the stem shortened to fit the file system
// (middle and ext are kept). The caller passes safe parts (see safe_name.h). Failure: "open
// <name>: <reason>" (the name only; server paths stay out of replies).
std::pair<NewFile, base::Error> CreateUnique(const std::string& dir, std::string_view stem, std::string_view middle,
                                             std::string_view ext, mode_t mode);

// CreateUnique, then writes `bytes`; a file that could not be written whole
// (a full disk) is removed. Failure: "<op> <name>: <reason>".
std::pair<NewFile, base::Error> WriteUnique(const std::string& dir, std::string_view stem, std::string_view middle,
                                            std::string_view ext, std::string_view bytes, mode_t mode);

// "<op> <name>: <reason>" with the reason in lower case, as the system says it.
base::Error NameError(std::string_view op, std::string_view name, int err);

}  // namespace files
