#pragma once
// The program's work limits: pixels in flight (every decoded or rendered
// picture together), PDF pages per job and input bytes per converter. The
// defaults follow the free memory at start; ZARU_PIXEL_BUDGET,
// ZARU_PDF_PAGES and ZARU_INPUT_BYTES (plain positive integers) override them.
#include <cstdint>
#include <string>

namespace budget {

struct Limits {
  int64_t pixels = 0;       // 4 bytes each, decoded
  int64_t pdf_pages = 0;    // pages one PDF job may read or render
  int64_t input_bytes = 0;  // bytes one converter call may take
};

// An eighth of free memory for pixels (32 Mi to 1 Gi pixels), a page per
// 8 MiB (200 to 2000 pages), a 64th for converter input (4 to 64 MiB). An
// unreadable figure (0) gives the smallest defaults.
Limits LimitsForFreeMemory(uint64_t free_bytes);

// `defaults` with each variable of `env` ("NAME" -> value or nullptr) that
// holds a positive integer put in its place.
Limits WithOverrides(Limits defaults, const char* (*env)(const char* name));

// The limits of this process, fixed at the first call (made at start-up).
const Limits& Current();

}  // namespace budget
