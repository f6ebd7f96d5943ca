#pragma once
// Multipart form uploads with a memory threshold (Go's ParseMultipartForm):
// file parts stay in memory while the form's total stays within
// `max_memory`; a part that would pass it is spilled to a temporary file
// (removed when the Form goes away). Plain fields always stay in memory and
// may use `max_memory` plus 10 MiB in all.
//
//   http::Form form;
//   if (auto err = http::ParseMultipartForm(req, 32 << 20, &form)) { ... }
//   for (auto* f : form.Files("files")) { auto [path, err] = http::CacheFile(*f, app.Dir()); }
//   std::string q = form.Value("question");
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "web/http/request.h"

namespace http {

// One uploaded file.
class FileHeader {
 public:
  std::string Filename;     // as the client sent it: never trust it as a path
  std::string ContentType;  // the part's declared type
  int64_t Size = 0;

  // The whole content.
  base::Error ReadAll(std::string* out) const;
  // Copies the content into `out` (an open stream).
  base::Error CopyTo(std::FILE* out) const;
  // Path of the spilled copy, or "" while the bytes are in memory.
  const std::string& TempPath() const { return tmp_path_; }

  ~FileHeader();

 private:
  friend class FormBuilder;
  std::string mem_;
  std::string tmp_path_;
};

class Form {
 public:
  std::multimap<std::string, std::string> Values;
  std::multimap<std::string, std::shared_ptr<FileHeader>> FileParts;

  // First value of a field, "" when absent.
  std::string Value(const std::string& name) const;
  bool HasValue(const std::string& name) const { return Values.count(name) > 0; }
  // The files of a field in upload order.
  std::vector<const FileHeader*> Files(const std::string& name) const;
};

// Reads the request body as multipart/form-data. Errors: "request
// Content-Type isn't multipart/form-data", "multipart: message too large",
// "multipart: NextPart: ..." for a broken body, file-system errors.
base::Error ParseMultipartForm(Request& r, int64_t max_memory, Form* out);

// Stores one upload in `dir` under a fresh UUID name plus the extension of
// the client's file name (from its last dot), mode 0666 before umask. Two
// uploads never share a target. Returns the stored path.
std::pair<std::string, base::Error> CacheFile(const FileHeader& file, const std::string& dir);

}  // namespace http
