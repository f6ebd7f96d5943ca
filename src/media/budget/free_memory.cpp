/*
 * Scans the kernel's memory table for one line and scales its figure to bytes; a file that cannot
 * be opened yields no lines, hence 0.
 */
#include "media/budget/free_memory.h"

#include <fstream>
#include <sstream>
#include <string>

namespace budget {

uint64_t FreeMemoryBytes() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemFree:", 0) != 0) continue;
    std::istringstream fields(line.substr(8));
    uint64_t kb = 0;
    std::string unit;
    if (!(fields >> kb)) return 0;
    fields >> unit;
    return unit == "kB" ? kb * 1024 : kb;
  }
  return 0;
}

}  // namespace budget
