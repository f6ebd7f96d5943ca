// Arbitrary bytes into the settings-record decoder; whatever decodes must
// encode and decode back to the same fields.
#include <cstdlib>

#include "core/store/record_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto* type : {&store::ModelFileType(), &store::DiffusionFileType()}) {
    std::vector<std::string> values;
    if (store::DecodeTextRecord(in, *type, &values)) continue;
    std::string again = store::EncodeTextRecord(*type, values);
    std::vector<std::string> back;
    if (store::DecodeTextRecord(again, *type, &back) || back != values) std::abort();
  }
  core::ModelFile mf;
  (void)store::DecodeModelFile(in, &mf);
  core::DiffusionFile df;
  (void)store::DecodeDiffusionFile(in, &df);
  return 0;
}
