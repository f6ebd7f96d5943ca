#pragma once
// The machine's free memory, as the engine sizes its context and the budgets
// size their defaults.
#include <cstdint>

namespace budget {

// MemFree of /proc/meminfo in bytes (caches excluded); 0 when unreadable.
uint64_t FreeMemoryBytes();

}  // namespace budget
