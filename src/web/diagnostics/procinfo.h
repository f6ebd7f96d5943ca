#pragma once
// What the process can tell about itself on Linux: command line, memory
// figures (/proc/self/status and the allocator), threads and their CPU time.
#include <cstdint>
#include <string>
#include <vector>

#include "web/responses/envelope.h"

namespace diagnostics {

std::vector<std::string> Cmdline();
// {"rss_bytes", "peak_rss_bytes", "virtual_bytes", "data_bytes", "heap_in_use_bytes",
//  "heap_free_bytes", "heap_mmap_bytes", "threads"}
responses::Json MemStats();

struct ThreadInfo {
  int tid = 0;
  std::string name;
  char state = '?';
  int64_t cpu_ticks = 0;  // user + system, clock ticks
};
std::vector<ThreadInfo> Threads();
int64_t ProcessCpuTicks();
long TicksPerSecond();

}  // namespace diagnostics
