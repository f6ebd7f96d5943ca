#include "util/files/base64_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "util/files/base64.h"
#include "util/files/mime.h"
#include "util/files/sniff.h"

namespace files {
namespace {
base::Error WriteAll(const std::string& path, std::string_view data) {
  auto fail = [&](const char* op) { return base::Error::New(std::string(op) + " " + path + ": " + std::strerror(errno)); };
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      base::Error e = fail("write");
      close(fd);
      return e;
    }
    done += size_t(w);
  }
  if (close(fd) != 0) return fail("close");
  return {};
}
}  // namespace

std::pair<std::string, base::Error> Base64File(std::string_view text, const std::string& dir) {
  auto [bytes, err] = Base64Decode(text);
  if (err) return {"", base::Wrap("base64 decoding failed: %w", err)};
  std::string ext = MimeExt(SniffContentType(bytes), "bin");
  std::string path = dir + "/" + std::to_string(static_cast<long long>(std::time(nullptr))) + ext;
  if (auto werr = WriteAll(path, bytes)) return {"", base::Wrap("write file failed: %w", werr)};
  return {path, {}};
}

}  // namespace files
