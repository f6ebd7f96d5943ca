// The content sniffer on arbitrary bytes: never fail, always a type.
#include <cstdlib>

#include "filex/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (filex::SniffContentType(in).empty()) std::abort();
  // only the first 512 bytes count
  if (size > filex::kSniffLen && filex::SniffContentType(in) != filex::SniffContentType(in.substr(0, filex::kSniffLen)))
    std::abort();
  return 0;
}
