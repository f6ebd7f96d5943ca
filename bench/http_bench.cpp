// The real program over HTTP: the chat stream's rate against the engine's own,
// and the calendar page.
#include <algorithm>
#include <cstdio>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/bench.h"
#include "bench/program.h"

namespace bench {
namespace {

struct StreamRun {
  int lines = 0;
  int crowded_reads = 0;  // reads that carried more than one line
  double rate = 0;
};

// Reads `want` lines of the chat stream, then hangs up.
bool ReadStream(int port, int want, StreamRun* out) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(120);
  httplib::Request req;
  req.method = "POST";
  req.path = "/api/ai/chat_stream";
  req.body = nlohmann::json{{"message", "Tell me a long story about a lighthouse keeper."}}.dump();
  req.set_header("Content-Type", "application/json");
  std::string pending;
  Clock::time_point first, last;
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    pending.append(data, n);
    int in_read = 0;
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      auto now = Clock::now();
      if (pending.compare(0, 11, "{\"content\":") == 0) {
        if (out->lines++ == 0) first = now;
        last = now;
        in_read++;
      }
      pending.erase(0, nl + 1);
    }
    if (in_read > 1) out->crowded_reads++;
    return out->lines < want;
  };
  httplib::Response res;
  httplib::Error err;
  cli.send(req, res, err);
  if (out->lines < 2) {
    std::fprintf(stderr, "stream: %d lines (%s) %s\n", out->lines, httplib::to_string(err).c_str(), pending.c_str());
    return false;
  }
  out->rate = (out->lines - 1) / Seconds(first, last);
  return true;
}

}  // namespace

// stream ZARU_BIN MODEL LIBDIR THREADS NTOKENS
int RunStream(const std::vector<std::string>& a) {
  if (a.size() < 5) return 2;
  const int threads = std::stoi(a[3]), n = std::stoi(a[4]);
  const double engine = EngineDecodeRate(a[1], a[2], threads, n);
  if (engine <= 0) return 1;
  Program p;
  if (auto err = p.Start(a[0], a[1], threads)) {
    std::fprintf(stderr, "start: %s\n", err.message().c_str());
    return 1;
  }
  StreamRun warm;
  if (!ReadStream(p.Port(), 8, &warm)) return 1;
  // best of five, as for the engine
  std::vector<StreamRun> runs(5);
  for (auto& r : runs)
    if (!ReadStream(p.Port(), n, &r)) return 1;
  std::sort(runs.begin(), runs.end(), [](auto& x, auto& y) { return x.rate < y.rate; });
  const StreamRun& m = runs.back();
  int crowded = 0;
  for (auto& r : runs) crowded += r.crowded_reads;
  Row("/api/ai/chat_stream as an HTTP client sees it vs the engine in-process, " + std::to_string(n) +
          " tokens (tokens/s)",
      Fmt(m.rate, "t/s"), Fmt(engine, "t/s"), m.rate / engine, ">= 0.97");
  Row("pushed lines: " + std::to_string(m.lines) + " of " + std::to_string(n) + " tokens; reads carrying several lines",
      std::to_string(crowded), "0", 0, "one line per token");
  return 0;
}

// calendar ZARU_BIN REQUESTS
int RunCalendar(const std::vector<std::string>& a) {
  if (a.size() < 2) return 2;
  Program p;
  if (auto err = p.Start(a[0], "", 1)) {
    std::fprintf(stderr, "start: %s\n", err.message().c_str());
    return 1;
  }
  httplib::Client cli("127.0.0.1", p.Port());
  cli.set_keep_alive(true);
  const int n = std::stoi(a[1]);
  std::vector<double> t;
  size_t bytes = 0;
  for (int i = 0; i < n + 5; i++) {
    auto t0 = Clock::now();
    auto res = cli.Get("/calendar.html?year=2026");
    if (!res || res->status != 200) {
      std::fprintf(stderr, "calendar: request failed\n");
      return 1;
    }
    if (i >= 5) t.push_back(Seconds(t0, Clock::now()));  // after a warm-up
    bytes = res->body.size();
  }
  std::sort(t.begin(), t.end());
  double mean = 0;
  for (double v : t) mean += v / t.size();
  Row("calendar year page (" + std::to_string(bytes / 1024) + " KiB), per request over loopback: median / mean",
      Fmt(t[t.size() / 2] * 1000, "ms") + " / " + Fmt(mean * 1000, "ms"), "-", 0, "info");
  return 0;
}

}  // namespace bench
