#pragma once
// Shared pieces of the benchmark program: clocks, child processes, report rows.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
inline double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Runs a shell command; returns its exit status. Output goes where the command sends it.
int Shell(const std::string& cmd);
// Wall time of a shell command in seconds, or -1 when it fails.
double TimeShell(const std::string& cmd);
// Standard output of a shell command (empty on failure).
std::string Capture(const std::string& cmd);
// Peak resident memory of this process in bytes, and a reset of that peak.
long long PeakRSS();
long long CurrentRSS();
void ResetPeakRSS();
// One result row of RESULTS.md: | what | ours | peer | ratio | goal |.
void Row(const std::string& what, const std::string& ours, const std::string& peer, double ratio,
         const std::string& goal);
std::string Fmt(double v, const char* unit, int prec = 2);

int RunGen(const std::vector<std::string>& args);
int RunPrefix(const std::vector<std::string>& args);
int RunStream(const std::vector<std::string>& args);
int RunCalendar(const std::vector<std::string>& args);
int RunPdf(const std::vector<std::string>& args);
int RunImage(const std::vector<std::string>& args);
int RunDecode(const std::vector<std::string>& args);
int RunCpuVariants(const std::vector<std::string>& args);
int RunRpc(const std::vector<std::string>& args);
int RunSampling(const std::vector<std::string>& args);
// Runs a `decode` child (command line `cmd`) and keeps the better of its rate
// and *best; the child's CPU backend file goes to *backend. False when it fails.
bool BestDecodeOfChild(const std::string& cmd, double* best, std::string* backend = nullptr);

}  // namespace bench

namespace bench {
// Best decode rate (tokens/s) of the engine in this process over `n` tokens in
// `rounds` rounds; `between` runs after each round (0 when loading fails).
// Generates as the chat capability does for `question`: its prompt, mode and
// sampler settings.
double ChatDecodeRate(const std::string& model, const std::string& libdir, int threads, int n, int rounds,
                      const std::string& question, const std::function<bool()>& between);
}  // namespace bench
