#pragma once
// The structured JSON-lines logger (one object per line: time, level, msg, then
// the attributes in the order given) and the plain standard-error logger.
// Both are safe to use from any thread; each write holds the logger's lock.
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace base {

using Json = nlohmann::ordered_json;

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute; a nested Json object stands for a group.
struct Attr {
  std::string key;
  Json value;
  Attr(std::string k, Json v) : key(std::move(k)), value(std::move(v)) {}
  // Error values are written as their message text.
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.message()) {}
};

class Logger {
 public:
  // Writes to `out`, which the logger owns when `owned`; records below
  // `min_level` are dropped.
  Logger(std::FILE* out, bool owned, Level min_level = Level::Info);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Every record is written to `copy` as well (not owned; null stops it).
  void CopyTo(std::FILE* copy);

  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs = {});
  void Debug(std::string_view msg, const std::vector<Attr>& attrs = {}) { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, const std::vector<Attr>& attrs = {}) { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, const std::vector<Attr>& attrs = {}) { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, const std::vector<Attr>& attrs = {}) { Log(Level::Error, msg, attrs); }

 private:
  std::mutex mu_;
  std::FILE* out_;
  std::FILE* copy_ = nullptr;
  bool owned_;
  Level min_;
};

// The process-wide default logger. Until SetDefaultLogger is called it writes
// to standard error.
std::shared_ptr<Logger> DefaultLogger();
void SetDefaultLogger(std::shared_ptr<Logger> logger);

// RFC 3339 in local time with its offset and up to nine fractional digits,
// trailing zeros dropped (Go's RFC3339Nano).
std::string Rfc3339NanoLocal(std::chrono::system_clock::time_point t);

// The plain standard-error logger: "2006/01/02 15:04:05 " then the text; a
// line break is added when the text has none.
void Eprint(std::string_view text);
// A plain line on standard output, flushed at once.
void Outln(std::string_view text);

}  // namespace base
