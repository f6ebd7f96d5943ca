#pragma once
// A program started in the background with its output captured to files, for
// tests that signal it while it runs.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace apptest {

class Child {
 public:
  // `env` entries ("K=V") override the inherited environment.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::filesystem::path& dir);
  ~Child();  // kills the program when it still runs
  void Signal(int sig);
  // The exit status (or -signal) once the program has ended within `seconds`,
  // else nullopt.
  std::optional<int> Wait(int seconds);
  // Waits until standard output contains `text`; false on time-out or exit.
  bool WaitOutput(const std::string& text, int seconds = 60);
  std::string Out() const;
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

// A loopback TCP port that was free a moment ago.
using testkit::FreePort;

}  // namespace apptest
