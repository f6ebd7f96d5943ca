// The content sniffer on arbitrary bytes: never fails, always a type, and
// only the first 512 bytes count.
#include <cstdlib>

#include "filex/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string type = filex::SniffContentType(in);
  if (type.empty()) std::abort();
  if (size > filex::kSniffLen && type != filex::SniffContentType(in.substr(0, filex::kSniffLen))) std::abort();
  return 0;
}
