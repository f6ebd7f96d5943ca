// The HEIC path of image reading: arbitrary bytes in a ".heic" file through
// readImageSafely (libheif, then PNG encoding).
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
  std::atexit([] { std::remove(g_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(g_path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::string png;
  if (!engine::readImageSafely(g_path, engine::kImageLimit, &png)) {
    if (png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) std::abort();
  }
  return 0;
}
