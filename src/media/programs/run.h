#pragma once
// Running an external program under a cancellation context.
#include <chrono>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace programs {

inline constexpr size_t kStderrTail = 4096;

// Wrapped into the failure of a run that was cancelled (Is() finds it).
const base::Error& ErrCancelled();

struct Command {
  std::string path{};             // the program, usually from ResolveBinary
  std::vector<std::string> args{};  // arguments after the program name
  std::vector<std::string> env{};   // "NAME=value" entries replacing or adding to the inherited ones
  std::istream* in = nullptr;     // copied to the child's standard input; /dev/null when null
  std::ostream* out = nullptr;    // receives its standard output; discarded when null
  bool capture_stderr = false;    // keep the last kStderrTail bytes; else /dev/null
  // Once the child has exited or been killed, how long the copying of its
  // streams may still take before they are closed.
  std::chrono::milliseconds io_wait{2000};
};

struct Result {
  // Success, or "fork/exec <path>: <reason>", "exit status N",
  // "signal: <name>", or "signal: killed: context canceled" after cancellation.
  base::Error err;
  std::string stderr_tail;  // when captured: the last kStderrTail bytes
};

// Starts the program in its own process group and waits for it. Cancelling
// `ctx` kills the whole group (SIGKILL). The child is always reaped. Blocks the
// calling thread; safe to call from many threads at once.
Result Run(const base::Context& ctx, const Command& cmd);

// Runs and returns the standard output.
std::pair<std::string, base::Error> Output(const base::Context& ctx, const std::string& path,
                                           const std::vector<std::string>& args);

}  // namespace programs
