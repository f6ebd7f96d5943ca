/*
 * Writes JSON log records to a stream and an optional copy, and prints plain lines to the standard
 * streams. Log filters by level, builds the whole line, then writes it under the logger's mutex.
 * The process-wide logger sits behind a separate mutex and is created on first use.
 * Rfc3339NanoLocal supplies the time stamp of each record.
 */
#include "core/base/log.h"

#include <chrono>
#include <ctime>

namespace base {

Logger::Logger(std::FILE* out, bool owned, Level min_level) : out_(out), owned_(owned), min_(min_level) {}

Logger::~Logger() {
  // The copy stream is not closed here, since the logger does not own it.
  if (owned_ && out_) std::fclose(out_);
}

static const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) {
  if (static_cast<int>(level) < static_cast<int>(min_)) return;
  Json rec;
  rec["time"] = Rfc3339NanoLocal(std::chrono::system_clock::now());
  rec["level"] = LevelName(level);
  rec["msg"] = std::string(msg);
  // Assignment goes by key, so a repeated key keeps its first position with the last value; an
  // attribute called "msg" replaces the message.
  for (const auto& a : attrs) rec[a.key] = a.value;
  // The replace handler substitutes invalid UTF-8, where the default one would throw. Indent -1
  // keeps the record on one line.
  std::string line = rec.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  // One lock spans both writes, so records from several threads keep the same order in both
  // streams.
  std::lock_guard lk(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
  if (copy_) {
    std::fwrite(line.data(), 1, line.size(), copy_);
    std::fflush(copy_);
  }
}

void Logger::CopyTo(std::FILE* copy) {
  std::lock_guard lk(mu_);
  copy_ = copy;
}

namespace {
std::mutex g_default_mu;
std::shared_ptr<Logger> g_default;
}  // namespace

std::shared_ptr<Logger> DefaultLogger() {
  std::lock_guard lk(g_default_mu);
  // Also applies after a null logger was set: the next call creates a new one on standard error.
  if (!g_default) g_default = std::make_shared<Logger>(stderr, false);
  return g_default;
}

void SetDefaultLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard lk(g_default_mu);
  g_default = std::move(logger);
}

std::string Rfc3339NanoLocal(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder: -1 ns becomes
  // second -1 with fraction 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // A nonzero fraction ensures the trimming stops at a digit: 120000000 becomes ".12".
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char o[32];
    // An offset of 19800 seconds gives "+05:30"; labs keeps the sign out of the digits.
    std::snprintf(o, sizeof o, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
    out += o;
  }
  return out;
}

void Eprint(std::string_view text) {
  static std::mutex mu;
  time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = buf;
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Outln(std::string_view text) {
  static std::mutex mu;
  std::string line(text);
  line += '\n';
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace base
