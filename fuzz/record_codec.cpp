// Arbitrary bytes into the settings-record decoder; whatever decodes must
// encode and decode back to the same fields.
#include <cstdlib>

#include "dbfile/record_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto* type : {&dbfile::ModelFileType(), &dbfile::DiffusionFileType()}) {
    std::vector<std::string> values;
    if (dbfile::DecodeTextRecord(in, *type, &values)) continue;
    std::string again = dbfile::EncodeTextRecord(*type, values);
    std::vector<std::string> back;
    if (dbfile::DecodeTextRecord(again, *type, &back) || back != values) std::abort();
  }
  ta::ModelFile mf;
  (void)dbfile::DecodeModelFile(in, &mf);
  ta::DiffusionFile df;
  (void)dbfile::DecodeDiffusionFile(in, &df);
  return 0;
}
