#pragma once
// Context sizing from the memory that is free right now.
#include <cstdint>

namespace engine {

// MemFree of /proc/meminfo in bytes (caches excluded); 0 when unreadable.
uint64_t FreeMemoryBytes();
// 0.55 of `free_bytes` at 2048 bytes per token, clamped to [8192, 32768].
uint32_t CtxForFreeMemory(uint64_t free_bytes);
// CtxForFreeMemory(FreeMemoryBytes()), also written to standard error.
uint32_t calcNCtx();

}  // namespace engine
