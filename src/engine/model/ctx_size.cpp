#include "engine/model/ctx_size.h"

#include <string>

#include "core/base/log.h"
#include "media/budget/free_memory.h"

namespace engine {

uint64_t FreeMemoryBytes() { return budget::FreeMemoryBytes(); }

uint32_t CtxForFreeMemory(uint64_t free_bytes) {
  auto n = uint32_t(uint64_t(double(free_bytes) * 0.55) >> 11);
  if (n < 8192) n = 8192;
  if (n > 32768) n = 32768;
  return n;
}

uint32_t calcNCtx() {
  uint32_t n = CtxForFreeMemory(FreeMemoryBytes());
  base::Eprint("==== → n_ctx=" + std::to_string(n) + " \n\n");
  return n;
}

}  // namespace engine
