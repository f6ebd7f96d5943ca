#pragma once
// Static-file serving in the manner of Go's http.FileServer, over a small
// file-system interface (a disk folder or the embedded assets): the path is
// cleaned so it can never climb above the root, a directory answers with
// its index.html or a listing (and "/dir" is redirected to "/dir/"), a
// missing file is 404 "404 page not found", Last-Modified/If-Modified-Since
// and Range requests work. Thread-safe; FileSystem implementations must be too.
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "web/http/request.h"
#include "web/http/response.h"

namespace http {

struct FileInfo {
  bool exists = false;
  bool is_dir = false;
  int64_t size = 0;
  std::time_t mtime = 0;  // 0: unknown
  bool forbidden = false;
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // `name` is clean: "" for the root, else "a/b" with no "." or ".." parts.
  virtual FileInfo Stat(const std::string& name) const = 0;
  virtual base::Error Read(const std::string& name, std::string* out) const = 0;
  virtual std::vector<DirEntry> List(const std::string& name) const = 0;
  // The file's path on disk when it can be sent from there; "" otherwise.
  virtual std::string DiskPath(const std::string& name) const { return ""; }
};

// A folder on disk. Anything whose real path (links resolved) lies outside
// the folder counts as missing.
std::shared_ptr<FileSystem> DiskFS(std::string root);

// "/" + path with "." and ".." resolved, never above "/" (Go's path.Clean).
std::string CleanPath(const std::string& path);

// Serves `upath` (a URL path below the route, e.g. "/css/x.css") from fs.
// When `content_type` is non-null it is used as is (even "") instead of the
// extension table.
void ServeFS(Request& r, Response& w, const FileSystem& fs, const std::string& upath,
             const std::string* content_type = nullptr);

// Serves one blob as a file (type from `name`'s extension, else sniffed).
void ServeContent(Request& r, Response& w, const std::string& name, std::time_t mtime, std::string data,
                  const std::string* content_type = nullptr);

}  // namespace http
