/*
 * Picks a context size from free memory, bounded on both sides, with an optional cap from the
 * environment.
 */
#include "engine/model/ctx_size.h"

#include <cstdlib>
#include <string>

#include "core/base/log.h"
#include "media/budget/free_memory.h"

namespace engine {

uint64_t FreeMemoryBytes() { return budget::FreeMemoryBytes(); }

uint32_t CtxForFreeMemory(uint64_t free_bytes) {
  // 40,000,000 free bytes give 22,000,000 / 2048 = 10742 tokens.
  auto n = uint32_t(uint64_t(double(free_bytes) * 0.55) >> 11);
  if (n < 8192) n = 8192;
  if (n > 32768) n = 32768;
  return n;
}

uint32_t calcNCtx() {
  uint32_t n = CtxForFreeMemory(FreeMemoryBytes());
  if (const char* cap = std::getenv("ZARU_MAX_CTX")) {
    // Text that is not a number parses as 0 and is ignored.
    long v = std::strtol(cap, nullptr, 10);
    if (v > 0 && uint32_t(v) < n) n = uint32_t(v);
  }
  base::Eprint("==== → n_ctx=" + std::to_string(n) + " \n\n");
  return n;
}

}  // namespace engine
