#pragma once
// The temporary file drop: files in the application directory whose names
// carry the drop marker. An upload is written under a hidden name without the
// marker and renamed into the drop only once complete, so nothing half-written
// is listed, served or zipped. Nothing is kept in memory; every operation
// reads the directory afresh, so concurrent requests share only the directory.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.h"

namespace drop_endpoints {

inline constexpr std::string_view kDropMarker = "__vtf__";

// "<base>__vtf__<nanoseconds><extension>" for a client-supplied file name:
// its last path element ("/" or "\" separate) made safe (files::CleanName:
// valid UTF-8, no control or bidi characters), the extension from its last
// dot, the base shortened so the whole fits the file system's 255 bytes.
std::string DropFileName(std::string_view client_name, int64_t unix_nanos);

// A name that addresses one file directly inside the drop directory.
bool IsBareName(std::string_view id);
// A bare name that carries the drop marker: only such files are deleted.
bool IsDropName(std::string_view id);

struct AirDropFileInfo {
  std::string name;
  std::string size;     // HumanSize
  std::string modTime;  // local time, "2006-01-02 15:04:05"
  // "/cache/" + the name percent-encoded, so "#", "?" and "%" reach the file
  std::string downloadUrl;
};
void to_json(nlohmann::ordered_json& j, const AirDropFileInfo& f);

// Regular drop files of `dir`, sorted by name. Entries whose details cannot
// be read are skipped. Fails with "failed to read dir: %w".
base::Error ListDropFiles(const std::string& dir, std::vector<AirDropFileInfo>* out);

// Writes a ZIP archive of the drop files of `dir` through `write` (4096-byte
// pieces; false means the client is gone). Entries are deflated and keep the
// files' modification times and permissions. The archive is ended on every
// way out, so what was written is a valid archive; the error, if any, names
// the step that failed.
using WriteFn = std::function<bool(std::string_view bytes)>;
base::Error WriteDropZip(const std::string& dir, const WriteFn& write);

}  // namespace drop_endpoints
