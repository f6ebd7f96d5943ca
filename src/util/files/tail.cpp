/*
 * Walks backwards from the size that fstat reports, one block at a time, putting each block in
 * front of what it has already gathered. The newline count carries over between blocks, so a line
 * may span several of them. Reaching the start of the file returns everything read.
 */
#include "util/files/tail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace files {
namespace {
base::Error SysError(const char* what) { return base::Error::New(std::string("tail: ") + what + ": " + std::strerror(errno)); }
}  // namespace

std::pair<std::string, base::Error> TailLines(int fd, int n) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return {"", SysError("stat")};
  off_t end = st.st_size;
  std::string collected;  // bytes from `pos` to the end of the file
  long newlines = 0;
  char block[kTailBlock];
  for (off_t pos = end; pos > 0;) {
    size_t want = static_cast<size_t>(pos >= off_t(kTailBlock) ? off_t(kTailBlock) : pos);
    off_t at = pos - off_t(want);
    size_t got = 0;
    while (got < want) {
      ssize_t r = pread(fd, block + got, want - got, at + off_t(got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return {"", SysError("read")};
      }
      if (r == 0) break;  // the file shrank; what we have is the start
      got += size_t(r);
    }
    for (size_t i = got; i-- > 0;) {
      // The final newline counts too, so the cut falls after newline n + 1 from the end: "a\nb\n"
      // with n = 1 gives "b\n".
      if (block[i] == '\n' && ++newlines > n) {
        std::string out(block + i + 1, got - i - 1);
        out += collected;
        return {out, {}};
      }
    }
    collected.insert(0, block, got);
    pos = at;
  }
  return {collected, {}};
}

}  // namespace files
