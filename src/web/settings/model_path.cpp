/*
 * Finds the home folder and turns a typed path into one fit to store, or into an error that quotes
 * it. The text is trimmed and tilde-expanded, then tested for being absolute, existing, regular
 * and readable, in that order. A refusal leaves *out untouched.
 */
#include "web/settings/model_path.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace settings_page {

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

base::Error CheckModelFile(const std::string& label, const std::string& typed, const std::string& home,
                           std::string* out) {
  std::string p = typed;
  // Whitespace around a pasted path is never meant.
  while (!p.empty() && std::isspace(static_cast<unsigned char>(p.back()))) p.pop_back();
  size_t lead = 0;
  while (lead < p.size() && std::isspace(static_cast<unsigned char>(p[lead]))) lead++;
  p.erase(0, lead);
  if (p.empty()) {
    out->clear();
    return {};
  }
  // With home "/home/u", "~/m.gguf" becomes "/home/u" + "/m.gguf". "~other/m.gguf" is not expanded
  // and fails the absolute path test.
  if ((p == "~" || p.rfind("~/", 0) == 0) && !home.empty()) p = home + p.substr(1);
  auto fail = [&](const std::string& why) { return base::Error::New(label + " " + why + "：" + p); };
  if (p.front() != '/') return fail("需要填写完整的绝对路径");
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fail("文件不存在");
    return fail(std::string("无法访问（") + std::strerror(errno) + "）");
  }
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? "是文件夹，不是文件" : "不是普通文件");
  // O_NONBLOCK: a path swapped for a FIFO after the stat must not hang us.
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::string("无法读取（") + std::strerror(errno) + "）");
  // Asks the open descriptor, not the path, because the name may by now lead to something other
  // than what stat saw.
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return fail("不是普通文件");
  *out = p;
  return {};
}

}  // namespace settings_page
