#pragma once
// The lock that keeps a second running instance away from what the first one
// owns: an exclusive flock on a lock file, held as long as its descriptor is
// open (a crashed process releases it with its descriptors).
#include <chrono>
#include <string>

#include "core/base/error.h"

namespace store {

// Opens (creating) `path` and takes its exclusive lock, retrying until `wait`
// has passed; *fd_out holds it (close-on-exec) until closed. A lock still
// held elsewhere fails with "<what> is in use by another running instance
// (waited <ms> ms for <path>)"; other failures name the operation and path.
base::Error LockInstance(const std::string& path, std::chrono::milliseconds wait, const std::string& what,
                         int* fd_out);

}  // namespace store
