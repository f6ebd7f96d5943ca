#pragma once
// The self-describing binary encoding of stored settings records: each value is
// a stream of two length-prefixed messages, a type definition and the value.
// The writer always emits type number 65. The reader takes any type number of
// 64 or more from the stream, matches fields by name, skips fields it does not
// know (of any type the stream defines) and leaves absent fields empty. The
// reader is hardened against arbitrary bytes: every failure is an error value,
// never a crash or an unbounded loop. Pure functions, safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/interfaces/model_files.h"

namespace store {

// A record whose fields are all texts, in declaration order.
struct TextRecordType {
  std::string name;
  std::vector<std::string> fields;
};

inline constexpr int64_t kWriterTypeId = 65;

// The integer and text primitives of the encoding (used by the writer; tests
// build streams of other writers with them).
void PutUint(std::string& out, uint64_t v);
void PutInt(std::string& out, int64_t v);
void PutText(std::string& out, std::string_view s);

// Encodes one value (values[i] belongs to type.fields[i]); empty texts are not
// written.
std::string EncodeTextRecord(const TextRecordType& type, const std::vector<std::string>& values,
                             int64_t type_id = kWriterTypeId);

// Decodes exactly one stream into `values` (resized to the field count). On
// failure `values` is unspecified.
base::Error DecodeTextRecord(std::string_view data, const TextRecordType& type, std::vector<std::string>* values);

const TextRecordType& ModelFileType();
const TextRecordType& DiffusionFileType();
// The RPC servers: one text, the entries joined by ",".
const TextRecordType& RpcServersType();

std::string EncodeModelFile(const core::ModelFile& f);
std::string EncodeDiffusionFile(const core::DiffusionFile& f);
base::Error DecodeModelFile(std::string_view data, core::ModelFile* out);
base::Error DecodeDiffusionFile(std::string_view data, core::DiffusionFile* out);
std::string EncodeRpcServers(const std::vector<std::string>& servers);
base::Error DecodeRpcServers(std::string_view data, std::vector<std::string>* out);

}  // namespace store
