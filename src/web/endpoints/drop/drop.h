#pragma once
// The temporary file drop: files in the application directory whose names
// carry the drop marker. Nothing is kept in memory; every operation reads the
// directory afresh, so concurrent requests share only the directory.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.h"

namespace drop_endpoints {

inline constexpr std::string_view kDropMarker = "__vtf__";

// "<base>__vtf__<nanoseconds><extension>" for a client-supplied file name; only
// its last path element counts, the extension is the text from its last dot.
std::string DropFileName(std::string_view client_name, int64_t unix_nanos);

// A name that addresses one file directly inside the drop directory.
bool IsBareName(std::string_view id);

struct AirDropFileInfo {
  std::string name;
  std::string size;     // HumanSize
  std::string modTime;  // local time, "2006-01-02 15:04:05"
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
