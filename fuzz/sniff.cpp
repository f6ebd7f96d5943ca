// The content sniffer on arbitrary bytes: never fails, always a type, and
// only the first 512 bytes count.
#include <cstdlib>

#include "util/files/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string type = files::SniffContentType(in);
  if (type.empty()) std::abort();
  if (size > files::kSniffLen && type != files::SniffContentType(in.substr(0, files::kSniffLen))) std::abort();
  return 0;
}
