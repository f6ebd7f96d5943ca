#pragma once
// Uploads saved for an AI call: "<uploaded name>zaru__cache__<ns><ext>" in the
// application directory, deleted when the call is over (or saving failed);
// and uploads saved for an external program under names of our own.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "web/http/multipart.h"

namespace image_endpoints {

inline constexpr const char* kCacheMarker = "zaru__cache__";

// The saved name for an uploaded file name (its last path element made safe,
// files::CleanName) at `nanos`; the extension is the name's own from its last
// ".", else ".jpg"; the name before the marker is shortened to fit 255 bytes.
std::string SavedUploadName(const std::string& uploaded, long long nanos);

// Deletes each non-empty path, ignoring failures.
void cleanTemps(const std::vector<std::string>& paths);

// Saved copies that go away with the object.
class SavedUploads {
 public:
  SavedUploads() = default;
  SavedUploads(const SavedUploads&) = delete;
  SavedUploads& operator=(const SavedUploads&) = delete;
  ~SavedUploads() { cleanTemps(paths_); }
  // Copies `file` into `dir`; on failure nothing of this file is left.
  base::Error Save(const http::FileHeader& file, const std::string& dir);
  const std::vector<std::string>& Paths() const { return paths_; }
  // Deletes the copies now.
  void Remove() {
    cleanTemps(paths_);
    paths_.clear();
  }

 private:
  std::vector<std::string> paths_;
};

// Copies `file` into a new file of `dir` named <stem><middle>_<random suffix><ext>,
// created exclusively (util/files/unique_file.h); stem and ext must be safe
// (util/files/safe_name.h). A partial copy is removed. The error names no
// server path.
std::pair<std::string, base::Error> SaveUpload(const http::FileHeader& file, const std::string& dir,
                                               std::string_view stem, std::string_view middle,
                                               std::string_view ext);

// Last path element of a client-supplied name ("/" and "\" both separate).
std::string BaseName(const std::string& name);
// `name` without its extension (from the last ".").
std::string Stem(const std::string& name);

}  // namespace image_endpoints
