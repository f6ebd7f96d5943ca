#pragma once
// Helpers shared by the test binaries.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/interfaces/sink.h"

namespace testkit {

// A fresh directory removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& data);

// A sink that records every call in order: "token:<text>", "error:<msg>", "done",
// "prefix". Thread-safe.
class RecordingSink : public core::TokenSink {
 public:
  explicit RecordingSink(std::string prefix = "") : prefix_(std::move(prefix)) {}
  void OnDone() override;
  void OnError(const base::Error& err) override;
  void OnToken(std::string_view piece) override;
  std::string SPrefix() override;

  std::vector<std::string> Events() const;
  std::string Text() const;  // all tokens joined
  std::vector<std::string> Errors() const;
  int DoneCount() const;
  // Waits until OnDone has been called (at most `seconds`); true when it was.
  bool WaitDone(int seconds = 30) const;

 private:
  mutable std::mutex mu_;
  std::string prefix_;
  std::vector<std::string> events_;
};

// Result of running a program: exit status (or -signal), stdout and stderr.
struct RunResult {
  int status = -1;
  std::string out, err;
};
// Runs argv with extra environment entries ("K=V"); kills it after `timeout_s`.
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     int timeout_s = 60);

// Starts argv in the background with its standard output and error both in
// the file `out`, in the folder `cwd` when given. `env` entries "K=V" are
// set, a bare "K" is removed. The caller waits for the child.
pid_t StartInBackground(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& out, const std::string& cwd = "");

// Polls `ok` every 50 ms until it holds or `seconds` pass; its last answer.
bool Eventually(const std::function<bool()>& ok, int seconds);

// A loopback TCP port that was free a moment ago.
int FreePort();

// Path of the staged program binary.
std::string ZaruBinary();

}  // namespace testkit
