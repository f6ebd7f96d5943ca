/*
 * Finds the per-user directories from the environment, prepares the cache folder and derives the
 * library directories. Preparing the cache runs in a fixed order: resolve the path, create the
 * folder, take the instance lock, list the entries, then delete them. Failures up to the listing
 * end the call, while a failed deletion is only reported. The held lock is recorded in
 * process-wide state, so later calls do not take it again.
 */
#include "app/dirs.h"

#include <sys/stat.h>

#include "core/store/instance_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

namespace app {

namespace fs = std::filesystem;

namespace {

// A variable that is set but empty counts as unset and falls through to HOME. On failure *out is
// left untouched.
base::Error XdgDir(const char* var, const char* fallback, std::string* out) {
  const char* v = std::getenv(var);
  if (v && *v) {
    if (v[0] != '/') return base::Error::New(std::string("path in $") + var + " is relative");
    *out = v;
    return {};
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return base::Error::New(std::string("neither $") + var + " nor $HOME are defined");
  *out = (fs::path(home) / fallback).string();
  return {};
}

base::Error FsError(const std::string& op, const fs::path& p, const std::error_code& ec) {
  return base::Error::New(op + " " + p.string() + ": " + ec.message());
}

// mkdir -p with `mode` for every directory it creates.
base::Error MkdirAll(const fs::path& dir, mode_t mode) {
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    // Existing parents are normal, so EEXIST moves on to the next part. It is also what mkdir
    // gives for a plain file of that name, which is why the finished path is checked with stat
    // below.
    if (::mkdir(cur.c_str(), mode) == 0 || errno == EEXIST) continue;
    return base::Error::New("mkdir " + cur.string() + ": " + std::strerror(errno));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Error::New("mkdir " + dir.string() + ": not a directory");
  return {};
}

}  // namespace

base::Error UserConfigDir(std::string* out) { return XdgDir("XDG_CONFIG_HOME", ".config", out); }
base::Error UserCacheDir(std::string* out) { return XdgDir("XDG_CACHE_HOME", ".cache", out); }

base::Error ConfigFile(std::string* out) {
  std::string dir;
  if (auto e = UserConfigDir(&dir)) return base::Wrap("can't get user config dir - %w", e);
  *out = (fs::path(dir) / kAppName / "config.toml").string();
  return {};
}

std::string CacheLockFile(const std::string& cache_dir) {
  return (fs::path(cache_dir) / (std::string(kAppName) + ".instance-lock")).string();
}

base::Error InitAndCleanCacheDir(std::string* out, std::chrono::milliseconds lock_wait) {
  auto fail = [](const base::Error& e) { return base::Wrap("警告: 初始化缓存目录失败: %v", e); };
  std::string cache;
  if (auto e = UserCacheDir(&cache)) return fail(e);
  fs::path dir = fs::path(cache) / kAppName;
  if (auto e = MkdirAll(dir, 0755)) return fail(e);
  // another instance may run on this folder under other settings: nothing
  // of it goes before its lock is ours
  {
    static std::mutex mu;
    static std::map<std::string, int> held;  // lock file → descriptor, kept until the process ends
    std::lock_guard lk(mu);
    std::string lock = CacheLockFile(cache);
    // A second call in this process finds the lock file in the map and goes straight to the
    // cleaning, instead of contending with the descriptor it already holds.
    if (!held.count(lock)) {
      int fd = -1;
      if (auto e = store::LockInstance(lock, lock_wait, "the application folder " + dir.string(), &fd)) return fail(e);
      held[lock] = fd;
    }
  }

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(FsError("open", dir, ec));
  // The names are collected first because deleting entries during the iteration would leave it
  // unspecified what the iterator still returns.
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(FsError("readdirent", dir, ec));
    entries.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop; this check
  // keeps a partial listing from passing as a complete one.
  if (ec) return fail(FsError("readdirent", dir, ec));
  for (const auto& p : entries) {
    std::error_code rec;
    fs::remove_all(p, rec);
    if (rec) {
      std::string line = "警告: 删除旧缓存文件失败 " + p.filename().string() + ": " + FsError("unlinkat", p, rec).message() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  }
  *out = dir.string();
  return {};
}

base::Error LibPathsFor(const std::string& exe, bool debug, std::string* lib_dir, std::string* speech_dir) {
  std::error_code ec;
  fs::path base;
  if (debug) {
    base = fs::absolute(kDebugBase, ec);
    if (ec) return FsError("abs", kDebugBase, ec);
  } else {
    // canonical resolves links and needs an existing file, so a link in another directory still
    // leads to the libraries beside the real executable.
    fs::path real = fs::canonical(exe, ec);
    if (ec) return FsError("lstat", exe, ec);
    // The first ".." drops the file name and the second its directory: /opt/zaru/bin/app becomes
    // /opt/zaru/.
    base = fs::absolute(real / ".." / "..", ec).lexically_normal();
    if (ec) return FsError("abs", real, ec);
  }
  base = base.lexically_normal();
  // Normalising can leave a trailing slash, seen as an empty file name; parent_path then only
  // strips it, giving /opt/zaru. The root is left as it is.
  if (base.has_filename() == false && base != base.root_path()) base = base.parent_path();
  *lib_dir = (base / "lib" / "zaru" / "llamacpp").string();
  *speech_dir = (base / "lib" / "zaru" / "whisper").string();
  return {};
}

}  // namespace app
