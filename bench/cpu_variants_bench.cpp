// Decode speed of the portable CPU backend (ggml's loadable variants, the one
// the processor gets at run time) against a build for this very processor.
// Each side runs in its own process, as the libraries differ; the rounds
// alternate and each side keeps its best, pinned to the same cores.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench/bench.h"

namespace bench {

namespace {

// File name of the ggml CPU backend mapped into this process.
std::string MappedCpuBackend() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    size_t at = line.rfind('/');
    if (at != std::string::npos && line.compare(at + 1, 11, "libggml-cpu") == 0) return line.substr(at + 1);
  }
  return "?";
}

const char* kQuestion = "Tell me a long story about a lighthouse keeper and the ships that pass by at night.";

}  // namespace

bool BestDecodeOfChild(const std::string& cmd, double* best, std::string* backend) {
  // the engine logs on standard output too: the result is the last line
  std::string text = Capture(cmd);
  size_t end = text.find_last_not_of('\n');
  size_t start = end == std::string::npos ? 0 : text.rfind('\n', end);
  std::istringstream out(text.substr(start == std::string::npos ? 0 : start + 1));
  double r = 0;
  std::string file;
  if (!(out >> r) || r <= 0) {
    std::fprintf(stderr, "decode run failed: %s\n", cmd.c_str());
    return false;
  }
  out >> file;
  if (backend) *backend = file;
  *best = std::max(*best, r);
  return true;
}

// decode MODEL LIBDIR THREADS NGEN: prints "<tokens/s> <CPU backend file>".
int RunDecode(const std::vector<std::string>& a) {
  if (a.size() < 4) return 2;
  double rate = ChatDecodeRate(a[0], a[1], std::stoi(a[2]), std::stoi(a[3]), 1, kQuestion, [] { return true; });
  if (rate <= 0) return 1;
  std::printf("%f %s\n", rate, MappedCpuBackend().c_str());
  return 0;
}

// cpu MODEL VARIANTS_LIBDIR NATIVE_LIBDIR THREADS NGEN CORES
int RunCpuVariants(const std::vector<std::string>& a) {
  if (a.size() < 6) return 2;
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";
  auto once = [&](const std::string& libdir, double* rate, std::string* backend) {
    return BestDecodeOfChild("LD_LIBRARY_PATH='" + libdir + "' taskset -c " + a[5] + " '" + self + "' decode '" + a[0] +
                                 "' '" + libdir + "' " + a[3] + " " + a[4],
                             rate, backend);
  };
  double variants = 0, native = 0;
  std::string chosen, native_file;
  for (int i = 0; i < 5; i++)
    if (!once(a[1], &variants, &chosen) || !once(a[2], &native, &native_file)) return 1;
  if (native_file.rfind("libggml-cpu.so", 0) != 0) std::fprintf(stderr, "native side loaded %s\n", native_file.c_str());
  Row("decode, " + a[4] + " tokens, cores " + a[5] + ": " + chosen + " vs native (tokens/s)", Fmt(variants, "t/s"),
      Fmt(native, "t/s"), native > 0 ? variants / native : 0, ">= 0.97");
  return 0;
}

}  // namespace bench
