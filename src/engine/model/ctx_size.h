#pragma once
// Context sizing from the memory that is free right now.
//
// ZARU_MAX_CTX (a positive integer) caps what calcNCtx returns, below the
// usual floor too, so tests can fill a context quickly; nothing else reads it.
#include <cstdint>

namespace engine {

// MemFree of /proc/meminfo in bytes (caches excluded); 0 when unreadable.
uint64_t FreeMemoryBytes();
// 0.55 of `free_bytes` at 2048 bytes per token, clamped to [8192, 32768].
uint32_t CtxForFreeMemory(uint64_t free_bytes);
// CtxForFreeMemory(FreeMemoryBytes()) under the ZARU_MAX_CTX cap, also written
// to standard error.
uint32_t calcNCtx();

}  // namespace engine
