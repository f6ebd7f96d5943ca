/*
 * Reads the process's own figures from /proc/self afresh on each call, with heap numbers from the
 * allocator beside them. ReadAll gives an empty string when a file cannot be opened, which the
 * parsers take as no data. CPU times for threads and for the process both come from ParseStat in
 * clock ticks, and TicksPerSecond is the divisor that makes them seconds.
 */
#include "web/diagnostics/procinfo.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace diagnostics {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// utime + stime from a /proc stat line (fields 14 and 15, after the comm).
bool ParseStat(const std::string& stat, char* state, int64_t* ticks) {
  // The command name may itself contain spaces or parentheses, so only the last ')' marks its end.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream ss(stat.substr(close + 2));
  std::string f;
  std::vector<std::string> fields;
  while (ss >> f) fields.push_back(f);
  // Splitting starts at field 3, the state, so fields 14 and 15 sit at indexes 11 and 12 and at
  // least 13 entries are needed.
  if (fields.size() < 13) return false;
  *state = fields[0].empty() ? '?' : fields[0][0];
  *ticks = std::stoll(fields[11]) + std::stoll(fields[12]);
  return true;
}

}  // namespace

std::vector<std::string> Cmdline() {
  std::string raw = ReadAll("/proc/self/cmdline");
  std::vector<std::string> out;
  size_t i = 0;
  while (i < raw.size()) {
    // Arguments end in NUL bytes, and an empty one is kept: "a", NUL, NUL, "b", NUL gives "a", ""
    // and "b".
    size_t j = raw.find('\0', i);
    if (j == std::string::npos) j = raw.size();
    out.push_back(raw.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

responses::Json MemStats() {
  responses::Json m = responses::Json::object();
  std::istringstream in(ReadAll("/proc/self/status"));
  std::string line;
  const std::pair<const char*, const char*> kFields[] = {
      {"VmRSS:", "rss_bytes"}, {"VmHWM:", "peak_rss_bytes"}, {"VmSize:", "virtual_bytes"}, {"VmData:", "data_bytes"}};
  while (std::getline(in, line)) {
    for (auto [key, name] : kFields) {
      // stoll skips the padding and stops at the unit; the kernel reports kB, so 2048 becomes
      // 2097152 bytes.
      if (line.rfind(key, 0) == 0) m[name] = std::stoll(line.substr(std::string(key).size())) * 1024;
    }
    if (line.rfind("Threads:", 0) == 0) m["threads"] = std::stoll(line.substr(8));
  }
  struct mallinfo2 mi = mallinfo2();
  // uordblks leaves out blocks mapped singly, so hblkhd is added; heap_mmap_bytes is thus part of
  // this figure and must not be added again.
  m["heap_in_use_bytes"] = mi.uordblks + mi.hblkhd;
  m["heap_free_bytes"] = mi.fordblks;
  m["heap_mmap_bytes"] = mi.hblkhd;
  return m;
}

std::vector<ThreadInfo> Threads() {
  std::vector<ThreadInfo> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ThreadInfo t;
    t.tid = std::atoi(e->d_name);
    std::string base = std::string("/proc/self/task/") + e->d_name;
    t.name = ReadAll(base + "/comm");
    if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    // A thread may end during the scan; its files then read as empty, and ParseStat leaves state
    // and ticks untouched.
    ParseStat(ReadAll(base + "/stat"), &t.state, &t.cpu_ticks);
    out.push_back(t);
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.tid < b.tid; });
  return out;
}

// Gives 0 when the stat line cannot be parsed.
int64_t ProcessCpuTicks() {
  char state;
  int64_t ticks = 0;
  ParseStat(ReadAll("/proc/self/stat"), &state, &ticks);
  return ticks;
}

long TicksPerSecond() { return sysconf(_SC_CLK_TCK); }

}  // namespace diagnostics
