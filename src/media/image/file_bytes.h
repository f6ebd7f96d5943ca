#pragma once
// Whole-file reading and writing with failure texts in the program's usual
// form: "open <path>: no such file or directory".
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace image {

base::Error ReadFileBytes(const std::string& path, std::string* out);
// Creates or truncates `path` with `mode` (before the umask) and writes `data`.
base::Error WriteFileBytes(const std::string& path, std::string_view data, unsigned mode);
// A file written piece by piece; closed by Close or, unchecked, by the destructor.
class FileWriter {
 public:
  FileWriter() = default;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();
  // Creates or truncates `path` with `mode` (before the umask).
  base::Error Open(const std::string& path, unsigned mode);
  base::Error Write(std::string_view data);
  base::Error Close();

 private:
  std::string path_;
  int fd_ = -1;
};

// "<op> <path>: <errno text>" for the current errno.
base::Error PathError(const char* op, const std::string& path, int err);

}  // namespace image
