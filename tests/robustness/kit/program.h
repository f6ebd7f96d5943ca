#pragma once
// The staged program started in the background on a free loopback port, with
// private XDG directories and (optionally) a model already in its settings
// store; plus what the tests read about it from /proc.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace robustness {

namespace fs = std::filesystem;

struct ProgramOptions {
  std::string model;              // GGUF path stored before start; "" for none
  std::string mmproj;             // projector stored with the model; "" for none
  std::vector<std::string> env;   // extra "K=V"
  // Wraps the command line (e.g. {"unshare", "-m", "sh", "-c", "...", "sh"});
  // the program's argv is appended.
  std::vector<std::string> wrapper;
  std::string host = "127.0.0.1";  // address to listen on
};

class Program {
 public:
  // `root` holds config/, cache/ and the output files; it must exist.
  Program(const fs::path& root, ProgramOptions opts);
  ~Program();  // SIGKILLs the program when it still runs

  // Waits (bounded) until the server answers GET /; false when it died or
  // never answered.
  bool WaitReady(int seconds = 120);
  void Kill(int sig);
  // Exit status (or -signal) when it ended within `seconds`, else -1000.
  int Wait(int seconds);
  bool Running();

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& host() const { return opts_.host; }
  fs::path AppDir() const { return root_ / "cache" / "com.tessin.zaru"; }
  std::string SettingsPath() const { return (root_ / "config" / "com.tessin.zaru" / "config.toml").string(); }
  std::string Out() const;
  std::string Err() const;

  // From /proc/<pid>.
  int Threads() const;
  int Fds() const;
  long RssKb() const;
  long PeakRssKb() const;  // VmHWM: the most it was ever resident

 private:
  fs::path root_;
  ProgramOptions opts_;
  int port_ = 0;
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

// A loopback port that was free a moment ago.
using testkit::FreePort;

using testkit::Eventually;

// One raw HTTP/1.1 request over a fresh connection from `source` (a
// 127.x.y.z address) to 127.0.0.1:`port`; returns the socket (caller closes)
// or -1. The request is sent whole; nothing is read.
int SendRequest(const std::string& source, int port, const std::string& request);
// A POST with a JSON body, as text.
std::string JsonPost(const std::string& path, const std::string& body);
// Reads everything until the peer closes or `seconds` pass; false on time-out.
bool ReadAll(int fd, std::string* out, int seconds);

}  // namespace robustness
