// The HEIC path of image reading: arbitrary bytes in a ".heic" file through
// readImageSafely and the decoder process (libheif, then PNG encoding). The
// decoder is built with the sanitizers too, which bound its memory in place
// of its own cap.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/model/media.h"

namespace {
std::string g_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_path = "/tmp/fuzz-heic-" + std::to_string(getpid()) + ".heic";
  ::setenv("ZARU_HEIC_DECODER", ZARU_FUZZ_HEIC_DECODER, 1);
  // read by the decoder processes only: this one has read its options
  ::setenv("ASAN_OPTIONS", "detect_leaks=0:hard_rss_limit_mb=1024:max_allocation_size_mb=512:allocator_may_return_null=1", 1);
  std::atexit([] { std::remove(g_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(g_path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::string png;
  if (!engine::readImageSafely(base::Context::Background(), g_path, engine::kImageLimit, &png)) {
    if (png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) std::abort();
  }
  return 0;
}
