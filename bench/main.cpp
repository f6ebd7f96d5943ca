// zaru_bench <gen|prefix|stream|calendar|pdf|image|decode|cpu|rpc> args...: prints result rows
// (markdown) on standard output; diagnostics go to standard error.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "bench/bench.h"

namespace bench {

// The value is the raw status from system(): on Linux an exit code of 1 comes back as 256. Compare
// it with zero only.
int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// The time includes starting the shell and its commands.
double TimeShell(const std::string& cmd) {
  auto t0 = Clock::now();
  if (Shell(cmd) != 0) return -1;
  return Seconds(t0, Clock::now());
}

std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the child and yields its status, so it must come after reading to the end.
  // Output of a failed command is discarded, even if part of it arrived.
  return pclose(p) == 0 ? out : std::string();
}

// Looks up one line of the process status and converts kB to bytes. stoll skips the blanks and
// stops at the unit: "VmRSS: 2048 kB" gives 2097152. A missing key gives -1.
static long long statusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::string(key).size())) * 1024;
  return -1;
}
long long PeakRSS() { return statusKB("VmHWM:"); }
long long CurrentRSS() { return statusKB("VmRSS:"); }
// On Linux, writing 5 here lowers VmHWM to the present resident size.
void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string Fmt(double v, const char* unit, int prec) {
  char buf[64];
  // The space is written even for an empty unit, so 1.5 at three digits becomes "1.500 ".
  std::snprintf(buf, sizeof buf, "%.*f %s", prec, v, unit);
  return buf;
}

void Row(const std::string& what, const std::string& ours, const std::string& peer, double ratio,
         const std::string& goal) {
  char r[32];
  std::snprintf(r, sizeof r, "%.3f", ratio);
  // A ratio of 0 stands for "no comparison" and prints as a dash.
  std::printf("| %s | %s | %s | %s | %s |\n", what.c_str(), ours.c_str(), peer.c_str(), ratio > 0 ? r : "-",
              goal.c_str());
  std::fflush(stdout);
}

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  const std::map<std::string, int (*)(const std::vector<std::string>&)> cmds = {
      {"gen", RunGen},           {"prefix", RunPrefix}, {"stream", RunStream},
      {"calendar", RunCalendar}, {"pdf", RunPdf},       {"image", RunImage},
      {"decode", RunDecode},     {"cpu", RunCpuVariants}, {"rpc", RunRpc},
      {"sample", RunSampling}};
  if (argc < 2 || !cmds.count(argv[1])) {
    std::fprintf(stderr, "usage: zaru_bench <gen|prefix|stream|calendar|pdf|image|decode|cpu|rpc> args...\n");
    return 2;
  }
  // Each runner sees its own arguments from index 0, and its return value becomes the exit code.
  return cmds.at(argv[1])(std::vector<std::string>(argv + 2, argv + argc));
}
