// The real program over HTTP: the chat stream's rate against the engine's own,
// and the calendar page.
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench/bench.h"
#include "bench/program.h"

namespace bench {
namespace {

constexpr const char* kQuestion = "Tell me a long story about a lighthouse keeper.";

struct StreamRun {
  int lines = 0;   // lines with a piece of the answer
  int tokens = 0;  // bursts of lines: one decoded token each
  double rate = 0;
};

// Reads the chat stream until `want` tokens have arrived, then hangs up. The
// engine hands the sink one character at a time, so a token is a burst of
// lines; a gap longer than `gap` seconds starts the next token.
bool ReadStream(int port, int want, double gap, StreamRun* out) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(120);
  httplib::Request req;
  req.method = "POST";
  req.path = "/api/ai/chat_stream";
  req.body = nlohmann::json{{"message", kQuestion}}.dump();
  req.set_header("Content-Type", "application/json");
  std::string pending;
  Clock::time_point first, burst, prev;
  const bool debug = std::getenv("ZARU_BENCH_DEBUG") != nullptr;
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    pending.append(data, n);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      auto now = Clock::now();
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (debug) std::fprintf(stderr, "line: %s\n", line.c_str());
      if (line.rfind("{\"content\":", 0) != 0 || line == "{\"content\":\"\"}") continue;  // the empty prefix line
      if (out->lines++ == 0 || Seconds(prev, now) > gap) {
        if (out->tokens++ == 0) first = now;
        if (out->tokens > want) {  // the start of one more token closes the span
          out->lines--;
          return false;
        }
        burst = now;
      }
      prev = now;
    }
    return true;
  };
  httplib::Response res;
  httplib::Error err;
  cli.send(req, res, err);
  // the program notices the hang-up at its next write; let it settle
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (out->tokens <= want) {
    std::fprintf(stderr, "stream: %d tokens (%s) %s\n", out->tokens, httplib::to_string(err).c_str(), pending.c_str());
    return false;
  }
  out->tokens = want;
  out->rate = (want - 1) / Seconds(first, burst);
  return true;
}

}  // namespace

// stream ZARU_BIN MODEL LIBDIR THREADS NTOKENS
int RunStream(const std::vector<std::string>& a) {
  if (a.size() < 5) return 2;
  const int threads = std::stoi(a[3]), n = std::stoi(a[4]);
  Program p;
  if (auto err = p.Start(a[0], a[1], threads)) {
    std::fprintf(stderr, "start: %s\n", err.message().c_str());
    return 1;
  }
  // Engine rounds in this process, with the chat's prompt and sampler, alternate
  // with rounds over HTTP; each side keeps its best. Tokens are told apart by the pause of one decode step.
  double gap = 0.004;
  StreamRun warm;
  if (!ReadStream(p.Port(), 16, gap, &warm)) return 1;
  gap = 0.4 / warm.rate;  // well below one decode step
  std::vector<StreamRun> runs;
  const double engine = ChatDecodeRate(a[1], a[2], threads, n, 5, kQuestion, [&] {
    StreamRun r;
    if (!ReadStream(p.Port(), n, gap, &r)) return false;
    runs.push_back(r);
    return true;
  });
  if (engine <= 0 || runs.empty()) return 1;
  std::sort(runs.begin(), runs.end(), [](auto& x, auto& y) { return x.rate < y.rate; });
  const StreamRun& m = runs.back();
  Row("/api/ai/chat_stream as an HTTP client sees it vs the engine in-process, " + std::to_string(n) +
          " tokens (tokens/s)",
      Fmt(m.rate, "t/s"), Fmt(engine, "t/s"), m.rate / engine, ">= 0.97");
  char per[64];
  std::snprintf(per, sizeof per, "%.2f", double(m.lines) / m.tokens);
  Row("pushed lines per token (one per character, as the engine hands them over), " + std::to_string(m.lines) +
          " lines in " + std::to_string(m.tokens) + " tokens",
      per, "-", 0, "one line per piece");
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
