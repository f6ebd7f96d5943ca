// TailLines over a file with arbitrary content and line count: the answer is
// a suffix of the file made of whole lines (plus an unfinished last one).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "util/files/tail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int n = int(int8_t(data[0])) * 37;  // negative and past-the-end counts too
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  int fd = memfd_create("tail", 0);
  if (fd < 0) return 0;
  if (::write(fd, text.data(), text.size()) != ssize_t(text.size())) std::abort();
  auto [out, err] = files::TailLines(fd, n);
  ::close(fd);
  if (err) return 0;
  if (out.size() > text.size() || text.substr(text.size() - out.size()) != out) std::abort();
  if (out.size() < text.size() && !out.empty() && text[text.size() - out.size() - 1] != '\n') std::abort();
  if (n > 0) {
    size_t lines = std::count(out.begin(), out.end(), '\n');
    if (lines > size_t(n)) std::abort();
  }
  return 0;
}
