/*
 * Wraps the POSIX open, read, write and close calls so that a failure comes back as a base::Error
 * naming the operation and the path. ReadFileBytes gathers the content in a local buffer and hands
 * it over only after end of file, so a failed read leaves the caller's string as it was.
 * WriteFileBytes takes a FileWriter through Open, Write and Close and stops at the first failure.
 */
#include "media/image/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace image {

base::Error PathError(const char* op, const std::string& path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return base::Error::New(std::string(op) + " " + path + ": " + msg);
}

base::Error ReadFileBytes(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string buf;
  struct stat st;
  // Opening a directory read-only succeeds, so it is turned away here under the name of the read.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return PathError("read", path, EISDIR);
  }
  if (st.st_size > 0) buf.reserve(static_cast<size_t>(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as the close below may overwrite errno.
      int e = errno;
      ::close(fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  *out = std::move(buf);
  return {};
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error FileWriter::Open(const std::string& path, unsigned mode) {
  if (fd_ >= 0) ::close(fd_);
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd_ < 0) return PathError("open", path, errno);
  return {};
}

base::Error FileWriter::Write(std::string_view data) {
  if (fd_ < 0) return PathError("write", path_, EBADF);
  size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from what was accepted.
  while (off < data.size()) {
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path_, errno);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

base::Error FileWriter::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Given up before closing, so neither the destructor nor a second Close can close a descriptor
  // number that has since been reused.
  fd_ = -1;
  if (::close(fd) != 0) return PathError("close", path_, errno);
  return {};
}

base::Error WriteFileBytes(const std::string& path, std::string_view data, unsigned mode) {
  FileWriter f;
  if (auto err = f.Open(path, mode)) return err;
  if (auto err = f.Write(data)) return err;
  return f.Close();
}

}  // namespace image
