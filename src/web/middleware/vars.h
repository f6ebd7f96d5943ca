#pragma once
// Published process-wide variables (like Go's expvar): named 64-bit
// counters, created once and never removed. Thread-safe.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace middleware {

// The counter of that name, created at 0 on first use.
std::atomic<int64_t>& Counter(const std::string& name);
// A snapshot of every counter.
std::map<std::string, int64_t> Counters();

}  // namespace middleware
