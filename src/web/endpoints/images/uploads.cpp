/*
 * Puts uploaded files on disk under new names and takes them off again. SavedUploads::Save derives
 * a name from the client's and records the path for Remove or the destructor; SaveUpload builds
 * one from its caller's parts and, on success, leaves the deletion to that caller. Both create the
 * file exclusively, so an existing file is not written over.
 */
#include "web/endpoints/images/uploads.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "util/files/safe_name.h"
#include "util/files/unique_file.h"

namespace image_endpoints {

std::string BaseName(const std::string& name) {
  size_t at = name.find_last_of("/\\");
  return at == std::string::npos ? name : name.substr(at + 1);
}

std::string Stem(const std::string& name) {
  // Only the last dot counts: "a.tar.gz" gives "a.tar", and ".png" gives an empty stem.
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// The extension appears twice when the name has one: "cat.png" at 5 becomes
// "cat.pngzaru__cache__5.png".
std::string SavedUploadName(const std::string& uploaded, long long nanos) {
  std::string base = files::CleanName(uploaded);
  std::string ext = files::SplitExtension(base).second;
  if (ext.empty()) ext = ".jpg";
  return files::FitName(base, kCacheMarker + std::to_string(nanos), ext);
}

void cleanTemps(const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (!p.empty()) ::unlink(p.c_str());
}

std::pair<std::string, base::Error> SaveUpload(const http::FileHeader& file, const std::string& dir,
                                               std::string_view stem, std::string_view middle,
                                               std::string_view ext) {
  auto [nf, err] = files::CreateUnique(dir, stem, middle, ext, 0644);
  if (err) return {"", err};
  std::FILE* f = ::fdopen(nf.fd, "wb");
  if (!f) {
    // Kept at once, because close and unlink may overwrite errno.
    int e = errno;
    ::close(nf.fd);
    ::unlink(nf.path.c_str());
    return {"", files::NameError("fdopen", nf.name, e)};
  }
  base::Error cerr = file.CopyTo(f);
  // fclose writes out the last buffered bytes, so a full disk may show only here. An earlier copy
  // error is kept, being the first cause.
  if (std::fclose(f) != 0 && !cerr) cerr = files::NameError("close", nf.name, errno);
  if (cerr) {
    ::unlink(nf.path.c_str());
    return {"", cerr};
  }
  return {nf.path, {}};
}

base::Error SavedUploads::Save(const http::FileHeader& file, const std::string& dir) {
  long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
  std::string path = (std::filesystem::path(dir) / SavedUploadName(file.Filename, ns)).string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return files::NameError("open", std::filesystem::path(path).filename().string(), errno);
  // From here on the file is ours to delete, whatever happens next.
  paths_.push_back(path);
  std::FILE* f = ::fdopen(fd, "w+");
  if (!f) {
    int e = errno;
    ::close(fd);
    return files::NameError("fdopen", std::filesystem::path(path).filename().string(), e);
  }
  base::Error err = file.CopyTo(f);
  if (std::fclose(f) != 0 && !err) err = files::NameError("close", std::filesystem::path(path).filename().string(), errno);
  return err;
}

}  // namespace image_endpoints
