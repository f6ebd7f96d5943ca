/*
 * Derives the work limits from free memory, lets environment values replace them one by one, and
 * keeps the result in a function-local static, so later changes have no effect.
 */
#include "media/budget/limits.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "media/budget/free_memory.h"

namespace budget {

namespace {

// Compares unsigned first, so the cast never sees a value above hi and cannot turn negative.
int64_t Clamp(uint64_t v, int64_t lo, int64_t hi) {
  return v > uint64_t(hi) ? hi : std::max(lo, int64_t(v));
}

void Override(const char* value, int64_t* field) {
  if (!value) return;
  int64_t v = 0;
  const char* end = value + std::strlen(value);
  auto [p, ec] = std::from_chars(value, end, v);
  // The whole text must parse: "64M", "+5", "0" and overflowing numbers leave the default.
  if (ec == std::errc() && p == end && v > 0) *field = v;
}

const char* GetEnv(const char* name) { return std::getenv(name); }

}  // namespace

Limits LimitsForFreeMemory(uint64_t free_bytes) {
  constexpr int64_t kMi = int64_t(1) << 20;
  Limits l;
  // 8 GiB free: 1 GiB for pixels, 256 Mi of them.
  l.pixels = Clamp(free_bytes / 8 / 4, 32 * kMi, 1024 * kMi);
  l.pdf_pages = Clamp(free_bytes / (8 * kMi), 200, 2000);
  l.input_bytes = Clamp(free_bytes / 64, 4 * kMi, 64 * kMi);
  return l;
}

Limits WithOverrides(Limits l, const char* (*env)(const char* name)) {
  Override(env("ZARU_PIXEL_BUDGET"), &l.pixels);
  Override(env("ZARU_PDF_PAGES"), &l.pdf_pages);
  Override(env("ZARU_INPUT_BYTES"), &l.input_bytes);
  return l;
}

const Limits& Current() {
  static const Limits limits = WithOverrides(LimitsForFreeMemory(FreeMemoryBytes()), GetEnv);
  return limits;
}

}  // namespace budget
