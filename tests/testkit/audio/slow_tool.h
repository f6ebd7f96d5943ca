#pragma once
// A stand-in for an external program, first on PATH for the object's life:
// it records its process id, waits in a child process (so only killing the
// whole process group stops everything), then runs the real program with the
// same arguments. Calls whose arguments contain `pass` run the real program
// at once (espeak-ng's voice listing). For tests of "a hang-up stops it".
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testkit/testkit.h"

namespace audiotest {

class SlowTool {
 public:
  SlowTool(const std::string& name, const std::string& real, const std::string& pass = "")
      : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    std::string pass_case = pass.empty() ? "" : "case \"$*\" in *" + pass + "*) exec " + real + " \"$@\";; esac\n";
    testkit::WriteFile(dir_ / name, "#!/bin/sh\n" + pass_case + "echo $$ > \"" + (dir_ / "pid").string() +
                                        ".tmp\"\nmv \"" + (dir_ / "pid").string() + ".tmp\" \"" +
                                        (dir_ / "pid").string() + "\"\n/bin/sleep 60\nexec " + real + " \"$@\"\n");
    std::filesystem::permissions(dir_ / name, std::filesystem::perms::owner_all);
    setenv("PATH", (dir_.str() + ":" + old_path_).c_str(), 1);
  }
  ~SlowTool() { setenv("PATH", old_path_.c_str(), 1); }

  // The stand-in's process id once it has started; -1 when it never did.
  int WaitStarted() const {
    for (int i = 0; i < 600; ++i) {
      std::ifstream in(dir_ / "pid");
      int pid = -1;
      if (in >> pid) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // True once no live process is left in the group `pgid` (bounded wait).
  static bool WaitGroupGone(int pgid) {
    for (int i = 0; i < 200; ++i) {
      if (!GroupAlive(pgid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  // A process of group `pgid` that is not a zombie (zombies wait for a reaper
  // that a container may not have; they run nothing).
  static bool GroupAlive(int pgid) {
    DIR* d = ::opendir("/proc");
    if (!d) return false;
    bool alive = false;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string stat;
      std::getline(in, stat);
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0, pgrp = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
      if (pgrp == pgid && state != 'Z') alive = true;
    }
    ::closedir(d);
    return alive;
  }

  testkit::TempDir dir_;
  std::string old_path_;
};

}  // namespace audiotest
