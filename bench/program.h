#pragma once
// The real program started for a benchmark: temporary home and XDG folders,
// headless, listening on a free loopback port. Stopped by the destructor.
#include <sys/types.h>

#include <string>

#include "core/base/error.h"

namespace bench {

class Program {
 public:
  ~Program();
  // `model` may be empty (no model stored). Waits (bounded) until "/" answers.
  base::Error Start(const std::string& bin, const std::string& model, int threads);
  int Port() const { return port_; }
  std::string Log() const { return dir_ + "/program.log"; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

}  // namespace bench
