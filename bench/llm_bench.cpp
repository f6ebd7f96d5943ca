// Generation speed of the engine against llama-bench, and the prefix cache.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "bench/bench.h"
#include "capabilities/sampler_rows.h"
#include "engine/model/engine.h"
#include "engine/model/rpc_devices.h"
#include "engine/prompts/builders.h"
#include "engine/prompts/mode.h"

namespace bench {
namespace {

constexpr const char* kNotice = "[LIMIT_REACHED]";

// Times the first and the last piece of one run.
class TimingSink : public core::TokenSink {
 public:
  void OnDone() override {}
  void OnError(const base::Error&) override {}
  std::string SPrefix() override { return ""; }
  void OnToken(std::string_view piece) override {
    // The limit notice is not generated text; counting it would move `last` past the final token
    // and lower the decode rate.
    if (piece == kNotice) return;
    auto now = Clock::now();
    if (pieces++ == 0) first = now;
    last = now;
  }
  int pieces = 0;
  Clock::time_point first, last;
};

// Results of one Generate call. `decode` is 0 when there is no span to measure, as with a single
// token.
struct Run {
  double ttft = 0;    // seconds from the call to the first piece
  double decode = 0;  // tokens per second after the first piece
};

// One engine with one sampler, reused for all runs of a benchmark. Open must succeed before the
// other methods are called. The sampler is a raw pointer owned here; the destructor body releases
// it before the engine member is destroyed.
struct Bench {
  std::unique_ptr<engine::Engine> engine;
  llama_sampler* sampler = nullptr;
  ~Bench() {
    if (sampler) llama_sampler_free(sampler);
  }

  base::Error Open(const std::string& model, const std::string& libdir, int threads,
                   core::SamplerSettings s = core::SamplerSettings()) {
    engine::Options opt;
    opt.workers = 1;
    opt.threads = threads;
    // ZARU_RPC_SERVERS spreads the layers as it does for the program
    opt.rpc_servers = engine::RpcServersForRun({});
    if (auto err = engine::Engine::Open(model, libdir, "", opt, &engine)) return err;
    // A fixed seed replaces the one in the settings, so that runs draw alike and differ in speed
    // rather than in text.
    s.seed = 42;
    sampler = engine->BuildGenStyle(s);
    return {};
  }

  base::Error Generate(const std::string& mode, const std::vector<core::ChatMessage>& msgs, int n, Run* out) {
    TimingSink sink;
    // The sampler keeps state from the previous run; resetting it makes each run start from the
    // same point.
    llama_sampler_reset(sampler);
    auto t0 = Clock::now();
    if (auto err = engine->GenerateX(base::Context::Background(), mode, {}, msgs, &sink, n, sampler)) return err;
    if (sink.pieces == 0) return base::Error::New("no tokens");
    out->ttft = Seconds(t0, sink.first);
    double span = Seconds(sink.first, sink.last);
    // n tokens have n - 1 gaps between the first and the last: 101 tokens over 5 s make 20
    // tokens/s. The requested n is used instead of `pieces`, since one token may reach the sink as
    // several pieces.
    out->decode = span > 0 ? (n - 1) / span : 0;
    return {};
  }

  // Token count of the messages after the chat template is applied, with chatml standing in when
  // the model brings no template. A template error gives 0.
  int PromptTokens(const std::vector<core::ChatMessage>& msgs) {
    std::string text;
    if (engine::chatTemplate(true, engine->Template().empty() ? "chatml" : engine->Template(), msgs, &text)) return 0;
    return int(engine::Tokenize(llama_model_get_vocab(engine->Model()), text, true, true).size());
  }
};

double Best(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
// Takes a copy, so sorting leaves the caller's round order alone. An even count averages the
// middle two: {1, 2, 3, 10} gives 2.5.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}


const std::vector<core::ChatMessage> kChat = {
    {"user", "Tell me a long story about a lighthouse keeper and the ships that pass by at night."}};

}  // namespace

// gen MODEL LIBDIR THREADS NGEN LLAMA_BENCH
int RunGen(const std::vector<std::string>& a) {
  if (a.size() < 5) return 2;
  const int threads = std::stoi(a[2]), ngen = std::stoi(a[3]);
  Bench b;
  if (auto err = b.Open(a[0], a[1], threads)) {
    std::fprintf(stderr, "open: %s\n", err.message().c_str());
    return 1;
  }
  // The peer gets this length too, both as its prompt size and as the depth at which it decodes.
  const int prompt = b.PromptTokens(kChat);
  // A short untimed run first, so that first-use costs stay out of round one.
  Run warm;
  if (auto err = b.Generate("default", kChat, 8, &warm)) {
    std::fprintf(stderr, "generate: %s\n", err.message().c_str());
    return 1;
  }
  // Rounds alternate between the engine and the peer on the same cores (run.sh
  // pins the whole benchmark with taskset), so load from other processes hits
  // both alike; the decode figure is the median of the per-round ratios.
  // The peer runs at the engine's batch sizes and cache types: the prompt from
  // an empty cache, decoding at the depth our generation runs at.
  auto peer = [&](const std::string& test, double* ts) -> bool {
    // One repetition per call is enough because the rounds repeat it. Standard error is dropped
    // and only JSON is captured. If the command fails, Capture returns an empty string, parsing
    // throws, and the handler below returns false.
    std::string cmd = "'" + a[4] + "' -m '" + a[0] + "' -t " + std::to_string(threads) +
                      " -b 256 -ub 256 -ctk q8_0 -ctv q8_0 -r 1 -o json " + test + " 2>/dev/null";
    auto out = Capture(cmd);
    try {
      *ts = nlohmann::json::parse(out).at(0).at("avg_ts");
      return true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "llama-bench output unreadable (%s): %s\n%s\n", cmd.c_str(), e.what(), out.c_str());
      return false;
    }
  };
  std::vector<double> ttft, rate, pp, tg, ratio;
  for (int i = 0; i < 7; i++) {
    Run r;
    double p = 0, t = 0;
    if (auto err = b.Generate("default", kChat, ngen, &r)) return 1;
    // Two peer runs per round: the prompt alone, then decoding alone with the cache already filled
    // to the prompt's length.
    if (!peer("-p " + std::to_string(prompt) + " -n 0", &p) ||
        !peer("-p 0 -n " + std::to_string(ngen) + " -d " + std::to_string(prompt), &t))
      return 1;
    // Stored negated so that Best, which takes the maximum, finds the shortest time: of -0.30 and
    // -0.20 it picks -0.20, and the sign is turned back when read.
    ttft.push_back(-r.ttft);
    rate.push_back(r.decode);
    pp.push_back(p);
    tg.push_back(t);
    if (t > 0) ratio.push_back(r.decode / t);
  }
  b.engine->Free();
  // The peer reports rates only, so its first-token time is computed. 50 prompt tokens at 500 t/s
  // take 0.1 s, and one step at 20 t/s adds 0.05 s, which makes 150 ms. Best rates are used
  // because our own figure is the best round too.
  const double peer_pp = Best(pp), peer_tg = Median(tg);
  const double ours_rate = Median(rate), ours_ttft = -Best(ttft);
  // first token of the peer: the prompt at its prompt rate plus one decode step
  const double peer_ttft = peer_pp > 0 && peer_tg > 0 ? prompt / peer_pp + 1 / Best(tg) : 0;
  // Median sorts only its own copy; the spread row needs this order to read the lowest and highest
  // from the ends.
  std::sort(ratio.begin(), ratio.end());
  Row("decode, " + std::to_string(ngen) + " tokens, median of " + std::to_string(rate.size()) +
          " alternating rounds (tokens/s, higher is better)",
      Fmt(ours_rate, "t/s"), Fmt(peer_tg, "t/s"), Median(ratio), ">= 0.97");
  Row("decode ratio per round: spread (lowest - highest)", Fmt(ratio.front(), "", 3) + "- " + Fmt(ratio.back(), "", 3),
      Fmt(*std::min_element(tg.begin(), tg.end()), "t/s") + " - " + Fmt(*std::max_element(tg.begin(), tg.end()), "t/s"),
      ratio.back() - ratio.front(), "info");
  Row("time to first token, " + std::to_string(prompt) + "-token prompt, best round (lower is better)",
      Fmt(ours_ttft * 1000, "ms", 1), Fmt(peer_ttft * 1000, "ms", 1), ours_ttft > 0 ? peer_ttft / ours_ttft : 0,
      "peer/ours, info");
  return 0;
}

// prefix MODEL LIBDIR THREADS
int RunPrefix(const std::vector<std::string>& a) {
  if (a.size() < 3) return 2;
  Bench b;
  if (auto err = b.Open(a[0], a[1], std::stoi(a[2]))) {
    std::fprintf(stderr, "open: %s\n", err.message().c_str());
    return 1;
  }
  std::string sp = "You are a careful assistant.";
  std::vector<core::ChatMessage> msgs;
  // Lengthens the system prompt rule by rule until it reaches 400 tokens under the model's own
  // template and tokenizer, so the prefix has a similar size for different models. `msgs` is
  // rebuilt each time to hold the same text as `sp`, and the empty test forces a first pass.
  for (int i = 0; msgs.empty() || b.PromptTokens({{"system", sp}}) < 400; i++) {
    sp += " Rule " + std::to_string(i) + ": answer plainly, cite what you use, and keep each reply short.";
    msgs = {{"system", sp}, {"user", "What should I pack for a two-day hike in the hills?"}};
  }
  const int sp_tokens = b.PromptTokens({{"system", sp}}), all = b.PromptTokens(msgs);
  const std::string cached(prompts::kModeAskAnything);
  Run r;
  if (auto err = b.Generate(cached, msgs, 1, &r)) {  // evaluates the prefix once
    std::fprintf(stderr, "generate: %s\n", err.message().c_str());
    return 1;
  }
  std::vector<double> hit, miss;
  // Cached and uncached runs alternate, so a change in machine load touches both. One token is
  // enough, as only the time to the first piece is read.
  for (int i = 0; i < 5; i++) {
    if (b.Generate(cached, msgs, 1, &r)) return 1;
    hit.push_back(-r.ttft);
    if (b.Generate("default", msgs, 1, &r)) return 1;
    miss.push_back(-r.ttft);
  }
  // The ratio below is cached over uncached, the reverse of the peer/ours rows: 70 ms against 200
  // ms gives 0.35, and lower is better.
  const double h = -Best(hit), m = -Best(miss);
  Row("time to first token after a " + std::to_string(sp_tokens) + "-token system prompt (" + std::to_string(all) +
          " in all), cached mode vs uncached (lower is better)",
      Fmt(h * 1000, "ms", 1), Fmt(m * 1000, "ms", 1), m > 0 ? h / m : 0, "<= 0.35");
  return 0;
}

}  // namespace bench

namespace bench {

double ChatDecodeRate(const std::string& model, const std::string& libdir, int threads, int n, int rounds,
                      const std::string& question, const std::function<bool()>& between) {
  Bench b;
  if (b.Open(model, libdir, threads, capabilities::SamplerFor("ask_anything"))) return 0;
  const std::string mode(prompts::kModeAskAnything);
  const auto msgs = prompts::NewLlamaAskPrompt(question, {});
  Run r;
  // Eight tokens of warm-up in the same mode, so the timed rounds do not pay for the first
  // evaluation.
  if (b.Generate(mode, msgs, 8, &r)) return 0;
  std::vector<double> rate;
  for (int i = 0; i < rounds; i++) {
    if (b.Generate(mode, msgs, n, &r)) return 0;
    rate.push_back(r.decode);
    // Called after each round, the last included, so the other side can take its turn. If it
    // returns false, the whole measurement is dropped and the result is 0.
    if (!between()) return 0;
  }
  b.engine->Free();
  return Best(rate);
}

}  // namespace bench
