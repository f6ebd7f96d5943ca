/*
 * Builds random file names and lets the kernel settle collisions: an exclusive open either creates
 * the file or fails with EEXIST, and then a new suffix is tried. WriteUnique builds on
 * CreateUnique and closes the descriptor itself, whereas CreateUnique hands it over open. Failures
 * from both are worded by NameError.
 */
#include "util/files/unique_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "util/files/safe_name.h"

namespace files {

std::string RandomSuffix() {
  unsigned char raw[4] = {};
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    else if (errno != EINTR) break;  // never seen on Linux; the O_EXCL retry still keeps names apart
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

base::Error NameError(std::string_view op, std::string_view name, int err) {
  std::string reason = std::strerror(err);
  // tolower is undefined for negative char values, hence the cast to unsigned char.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return base::Error::New(std::string(op) + " " + std::string(name) + ": " + reason);
}

std::pair<NewFile, base::Error> CreateUnique(const std::string& dir, std::string_view stem, std::string_view middle,
                                             std::string_view ext, mode_t mode) {
  NewFile f;
  for (int attempt = 0;; ++attempt) {
    f.name = FitName(stem, std::string(middle) + "_" + RandomSuffix(), ext);
    f.path = dir + "/" + f.name;
    f.fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (f.fd >= 0) return {f, {}};
    // Only a taken name is worth another try; any other error, or the seventeenth clash, ends the
    // loop.
    if (errno != EEXIST || attempt >= 16) return {f, NameError("open", f.name, errno)};
  }
}

std::pair<NewFile, base::Error> WriteUnique(const std::string& dir, std::string_view stem, std::string_view middle,
                                            std::string_view ext, std::string_view bytes, mode_t mode) {
  auto [f, err] = CreateUnique(dir, stem, middle, ext, mode);
  if (err) return {f, err};
  base::Error failure;
  for (size_t done = 0; done < bytes.size();) {
    ssize_t w = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      failure = NameError("write", f.name, errno);
      break;
    }
    // write may take just part of the buffer; the next round continues after it.
    done += static_cast<size_t>(w);
  }
  // close can report a delayed write error; an earlier failure keeps its own message.
  if (::close(f.fd) != 0 && !failure) failure = NameError("close", f.name, errno);
  // The descriptor is gone on success as well, so -1 keeps the caller from closing a reused
  // number.
  f.fd = -1;
  if (failure) ::unlink(f.path.c_str());
  return {f, failure};
}

}  // namespace files
