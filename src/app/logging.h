#pragma once
// The structured log of a run: <application dir>/zaru.log.log.
#include <memory>
#include <string>

#include "core/base/error.h"
#include "core/base/log.h"
#include "core/interfaces/storage.h"

namespace app {

inline constexpr const char* kLogFile = "zaru.log.log";

// Opens the log for appending (created 0666 before the umask) and builds the
// JSON-lines logger with minimum level Info; `debug` leaves the level alone.
// Started by systemd with standard error on the journal ($JOURNAL_STREAM), it
// writes every record to standard error too.
// Fails with the open error.
base::Error SetupLogging(bool debug, const std::string& dir, core::Storage* store, std::shared_ptr<base::Logger>* out);

}  // namespace app
