#pragma once
// Image parts saved for one call as "image.<ext>zaru__cache__<ns>.<ext>" in
// the application directory, like the other endpoints' uploads; the files
// go away with the object, whichever way the call ends.
#include <string>
#include <vector>

#include "core/base/error.h"
#include "web/openai/request.h"

namespace openai {

class SavedImages {
 public:
  SavedImages() = default;
  SavedImages(const SavedImages&) = delete;
  SavedImages& operator=(const SavedImages&) = delete;
  ~SavedImages();
  // Writes every part into `dir`; on failure the files written so far stay
  // owned (and are deleted with the object).
  base::Error Save(const std::vector<ImagePart>& parts, const std::string& dir);
  const std::vector<std::string>& Paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
};

}  // namespace openai
