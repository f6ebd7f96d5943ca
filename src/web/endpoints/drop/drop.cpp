/*
 * Names, lists and zips the files of the drop directory. Listing and zipping both start from
 * readDrop, which scans the directory and keeps the lstat result of each file, so sizes and times
 * come from that scan. WriteDropZip feeds those entries to libarchive, which hands its output to
 * zipWrite and so to the caller's writer. A refused write is remembered in ZipOut and comes back
 * through libarchive as an error.
 */
#include "web/endpoints/drop/drop.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "util/files/human_size.h"
#include "util/files/safe_name.h"
#include "util/files/unique_file.h"

namespace drop_endpoints {

namespace {

// The marker may stand anywhere in the name; IsDropName adds the check that the name holds no
// path.
bool isDropName(std::string_view name) { return name.find(kDropMarker) != std::string_view::npos; }

// Names of the regular drop files in `dir`, sorted; stats are filled in.
struct DropEntry {
  std::string name;
  struct stat st;
};
base::Error readDrop(const std::string& dir, std::vector<DropEntry>* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files::NameError("open", "the application directory", errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only a changed errno tells them
  // apart, so it must be zero beforehand.
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != ".." && isDropName(n)) names.emplace_back(n);
  }
  // Saved at once, because closedir may overwrite errno.
  int err = errno;
  closedir(d);
  if (err != 0) return files::NameError("readdirent", "the application directory", err);
  std::sort(names.begin(), names.end());
  for (auto& n : names) {
    DropEntry e{n, {}};
    // Links are left out: only files the drop wrote itself are handed out.
    if (lstat((dir + "/" + n).c_str(), &e.st) != 0 || !S_ISREG(e.st.st_mode)) continue;
    out->push_back(std::move(e));
  }
  return {};
}

std::string localTime(time_t t) {
  struct tm tm;
  // Fills a local struct, where plain localtime would share one static buffer between concurrent
  // requests.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Glue between libarchive's callbacks and the reply writer.
struct ZipOut {
  // Borrowed from the caller of WriteDropZip, so it must stay valid until the archive is closed.
  const WriteFn* write;
  // Stays set after the first refusal, so output flushed later, as when the archive closes, does
  // not reach the writer again.
  bool broken = false;
};

la_ssize_t zipWrite(struct archive*, void* client, const void* buf, size_t n) {
  auto* z = static_cast<ZipOut*>(client);
  if (z->broken || !(*z->write)(std::string_view(static_cast<const char*>(buf), n))) {
    z->broken = true;
    errno = EPIPE;
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

base::Error archiveError(struct archive* a, const char* fallback) {
  // libarchive may have no message and return null, hence the fallback.
  const char* s = archive_error_string(a);
  return base::Error::New(s ? s : fallback);
}

}  // namespace

// The marker and number are passed apart from the stem, so shortening a long name cannot cut them.
// "a.txt" at 5 gives "a__vtf__5.txt".
std::string DropFileName(std::string_view client_name, int64_t unix_nanos) {
  auto [stem, ext] = files::SplitExtension(files::CleanName(client_name));
  return files::FitName(stem, std::string(kDropMarker) + std::to_string(unix_nanos), ext);
}

bool IsDropName(std::string_view name) { return IsBareName(name) && isDropName(name); }

// A slash would lead into another directory, and a NUL would cut the path short when it is passed
// as a C string. Dots within a name are fine: "a..b" passes, ".." does not.
bool IsBareName(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

void to_json(nlohmann::ordered_json& j, const AirDropFileInfo& f) {
  j = nlohmann::ordered_json{
      {"name", f.name}, {"size", f.size}, {"modTime", f.modTime}, {"downloadUrl", f.downloadUrl}};
}

// Appends to *out without clearing it. A failed scan returns before anything is added.
base::Error ListDropFiles(const std::string& dir, std::vector<AirDropFileInfo>* out) {
  std::vector<DropEntry> entries;
  if (auto err = readDrop(dir, &entries)) return base::Wrap("failed to read dir: %w", err);
  for (auto& e : entries) {
    out->push_back({e.name, files::HumanSize(e.st.st_size), localTime(e.st.st_mtime),
                    "/cache/" + files::EscapePathSegment(e.name)});
  }
  return {};
}

base::Error WriteDropZip(const std::string& dir, const WriteFn& write) {
  // Must outlive the archive, since closing it still calls zipWrite with this address; being
  // declared before closer, it is destroyed after it.
  ZipOut sink{&write};
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=deflate");
  // Stored names are UTF-8: say so in each entry (the language-encoding flag),
  // so unzip tools do not read them in a legacy code page.
  archive_write_set_options(a, "zip:hdrcharset=UTF-8");
  archive_write_set_bytes_per_block(a, 4096);
  // Leaves the last block unpadded: a 5000-byte archive goes out as 4096 and then 904 bytes.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open2(a, &sink, nullptr, zipWrite, nullptr, nullptr) != ARCHIVE_OK) {
    auto err = archiveError(a, "zip open failed");
    // The closer below does not exist yet, so this path frees the archive itself.
    archive_write_free(a);
    return err;
  }
  // Ends the archive (central directory, buffer flushed) on every way out.
  struct Closer {
    struct archive* a;
    ~Closer() {
      archive_write_close(a);
      archive_write_free(a);
    }
  } closer{a};

  std::vector<DropEntry> entries;
  if (auto err = readDrop(dir, &entries)) return base::Wrap("failed to read dir: %w", err);
  std::vector<char> buf(64 * 1024);
  for (auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    if (ae == nullptr) return base::Wrap(" zip.FileInfoHeader %w", base::Error::New("out of memory"));
    archive_entry_set_pathname_utf8(ae, e.name.c_str());
    archive_entry_set_filetype(ae, AE_IFREG);
    // Drops the file type bits and keeps the permissions: 0100644 becomes 0644.
    archive_entry_set_perm(ae, e.st.st_mode & 07777);
    archive_entry_set_size(ae, e.st.st_size);
    archive_entry_set_mtime(ae, e.st.st_mtim.tv_sec, e.st.st_mtim.tv_nsec);
    int rc = archive_write_header(a, ae);
    archive_entry_free(ae);
    // libarchive's codes fall with severity, so a warning passes and only worse results stop the
    // archive.
    if (rc < ARCHIVE_WARN) return base::Wrap("create header " + e.name + ": %w", archiveError(a, "write failed"));

    std::string path = dir + "/" + e.name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file deleted since the scan ends the archive here; entries already written stay in it.
    if (fd < 0) return base::Wrap("文件打开失败 %w", files::NameError("open", e.name, errno));
    // Held until after the loop so that the descriptor is closed before the error is returned.
    base::Error copyErr;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        copyErr = files::NameError("read", e.name, errno);
        break;
      }
      if (n == 0) break;
      // A client that has gone shows up here too, once zipWrite has refused a block.
      if (archive_write_data(a, buf.data(), static_cast<size_t>(n)) < 0) {
        copyErr = archiveError(a, "write failed");
        break;
      }
    }
    ::close(fd);
    if (copyErr) return base::Wrap("copy %w", copyErr);
  }
  return {};
}

}  // namespace drop_endpoints
