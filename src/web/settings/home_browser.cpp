/*
 * Lists one folder of the home tree for a file picker. Home and the requested folder are resolved
 * first and then compared as strings, and every entry found goes through the same two steps, so a
 * link is judged by where it leads. What remains is folders and regular model files, collected up
 * to the limit and sorted afterwards.
 */
#include "web/settings/home_browser.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace settings_page {

namespace {

bool Resolve(const std::string& p, std::string* out) {
  // With a null buffer realpath allocates the result itself, hence the free deleter.
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) return false;
  *out = r.get();
  return true;
}

// Both paths must already be resolved. The slash test keeps /home/u2 out of /home/u; "/" needs its
// own case because it already ends in the slash.
bool Inside(const std::string& root, const std::string& p) {
  if (p == root) return true;
  if (root == "/") return true;
  return p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/';
}

bool EndsWithNoCase(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() > n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

}  // namespace

bool IsModelFileName(const std::string& name) {
  return EndsWithNoCase(name, ".gguf") || EndsWithNoCase(name, ".bin") || EndsWithNoCase(name, ".safetensors");
}

base::Error ListHome(const std::string& home, const std::string& where, bool hidden, Listing* out, bool* outside,
                     size_t limit) {
  *outside = false;
  *out = Listing{};
  std::string root;
  if (home.empty() || !Resolve(home, &root)) return base::Error::New("找不到用户主目录");
  std::string want = where.empty() ? root : (where.front() == '/' ? where : root + "/" + where);
  std::string dir;
  if (!Resolve(want, &dir)) return base::Error::New(std::string("文件夹不存在或无法访问：") + want);
  if (!Inside(root, dir)) {
    *outside = true;
    return base::Error::New("只能浏览主目录内的文件夹");
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Error::New("不是文件夹：" + dir);
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  if (!d) return base::Error::New("无法读取文件夹：" + dir + "（" + std::strerror(errno) + "）");

  out->path = dir;
  // With "/" as home, "/srv" has its last slash at 0; the minimum of 1 keeps "/" as the parent
  // instead of "".
  if (dir != root) out->parent = dir.substr(0, std::max<size_t>(1, dir.rfind('/')));
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!hidden && name.front() == '.') continue;
    std::string target;
    if (!Resolve(dir + "/" + name, &target) || !Inside(root, target)) continue;
    if (::stat(target.c_str(), &st) != 0) continue;
    BrowseEntry be{name, target, S_ISDIR(st.st_mode), 0};
    if (!be.dir) {
      // The extension is taken from the entry's own name, not from the target of a link.
      if (!S_ISREG(st.st_mode) || !IsModelFileName(name)) continue;
      be.size = st.st_size;
    }
    out->entries.push_back(std::move(be));
    // The cut comes before the sort, so a truncated listing holds whichever entries readdir
    // returned first.
    if (out->entries.size() >= limit) break;
  }
  std::sort(out->entries.begin(), out->entries.end(), [](const BrowseEntry& a, const BrowseEntry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  return {};
}

}  // namespace settings_page
