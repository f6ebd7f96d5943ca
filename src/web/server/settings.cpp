/*
 * Reads the web server settings from environment variables over built-in defaults. ReadSettings
 * gets its values through the getenv callback, parses durations with ParseDuration and stops at
 * the first bad value. It fills a local copy, so the caller's settings change only when everything
 * was valid.
 */
#include "web/server/settings.h"

#include <cmath>

namespace web {

// Adds up number and unit pairs in nanoseconds after an optional sign: "1h30m" gives 3600e9 +
// 1800e9 = 5400e9, and "-1.5s" gives -1500000000.
base::Error ParseDuration(const std::string& text, std::chrono::nanoseconds* out) {
  auto bad = [&] { return base::Error::New("time: invalid duration " + base::Quote(text)); };
  std::string s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s = s.substr(1);
  }
  // Zero is the one value accepted without a unit, also as "+0" or "-0".
  if (s == "0") {
    *out = std::chrono::nanoseconds(0);
    return {};
  }
  if (s.empty()) return bad();
  long double total = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) i++;
    std::string num = s.substr(start, i - start);
    // Rejects what stold could not read or would read only in part, such as "." or "1.2.3".
    if (num.empty() || num == "." || std::count(num.begin(), num.end(), '.') > 1) return bad();
    // The unit runs to the next digit or dot, which takes multi-byte micro signs whole; in "1h
    // 30m" the unit is "h " with its space, an unknown one.
    size_t ustart = i;
    while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') i++;
    std::string unit = s.substr(ustart, i - ustart);
    long double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else if (unit.empty()) return base::Error::New("time: missing unit in duration " + base::Quote(text));
    else return base::Error::New("time: unknown unit " + base::Quote(unit) + " in duration " + base::Quote(text));
    total += std::stold(num) * scale;
  }
  // Totals beyond the int64 nanosecond range, about 292 years, are refused before the sign is
  // applied.
  if (total > 9.223372036854775807e18L) return bad();
  *out = std::chrono::nanoseconds(static_cast<int64_t>(std::llround(neg ? -total : total)));
  return {};
}

base::Error ReadSettings(Settings* out, const Getenv& getenv) {
  Settings s;
  struct D {
    const char* var;
    std::chrono::nanoseconds* field;
  } durations[] = {{"APP_WEB_READ_TIMEOUT", &s.Web.ReadTimeout},
                   {"APP_WEB_WRITE_TIMEOUT", &s.Web.WriteTimeout},
                   {"APP_WEB_IDLE_TIMEOUT", &s.Web.IdleTimeout}};
  for (auto& d : durations) {
    const char* v = getenv(d.var);
    // Unset keeps the default, but a variable set to empty text reaches ParseDuration and fails.
    if (v == nullptr) continue;
    if (auto err = ParseDuration(v, d.field)) return base::Wrap(std::string(d.var) + ": %w", err);
  }
  if (const char* v = getenv("APP_WEB_API_HOST")) s.Web.APIHost = v;
  if (const char* v = getenv("APP_WEB_MAX_CONNECTIONS")) {
    std::string t = v;
    // The earlier tests protect stoul, which throws on empty or non-numeric text; nine digits at
    // most also fit a 32-bit unsigned long. "007" passes as 7.
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos || std::stoul(t) == 0)
      return base::Error::New("APP_WEB_MAX_CONNECTIONS: not a positive count: " + base::Quote(t));
    s.Web.MaxConnections = std::stoul(t);
  }
  *out = s;
  return {};
}

}  // namespace web
