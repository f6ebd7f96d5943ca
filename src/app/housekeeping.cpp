/*
 * Scans one directory, without descending into it, for marked files that are too old and deletes
 * them. The listing is completed before anything is deleted, and a listing error is logged and
 * ends the scan with nothing removed. After that each entry stands alone: one that cannot be
 * examined or deleted is skipped.
 */
#include "app/housekeeping.h"

#include <sys/stat.h>

#include <filesystem>

namespace app {

namespace fs = std::filesystem;

int CleanExpiredFiles(const std::string& dir, std::chrono::system_clock::time_point now,
                      std::chrono::seconds max_age, base::Logger& log) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) {
    log.Error("读取上传目录失败", {{"error", base::Error::New("open " + dir + ": " + ec.message())}});
    return 0;
  }
  // With a max_age of 900 seconds and now at 10:00:00 the cutoff is 09:45:00; a file modified
  // exactly then is kept.
  const auto cutoff = now - max_age;
  int removed = 0;
  for (const auto& e : entries) {
    std::error_code sec;
    if (e.symlink_status(sec).type() == fs::file_type::directory || sec) continue;
    struct stat st;
    // lstat reads a symbolic link's own time, not its target's, matching the removal below, which
    // deletes the link itself.
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    std::string name = e.path().filename().string();
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (name.find(kDropMarker) == std::string::npos || !(mtime < cutoff)) continue;
    std::error_code rec;
    fs::remove(fs::path(dir) / name, rec);
    if (rec) {
      log.Error("删除过期文件失败", {{"error", base::Error::New("remove " + name + ": " + rec.message())}});
      continue;
    }
    log.Info("已自动删除过期文件", {{"name", name}});
    ++removed;
  }
  if (removed > 0) log.Info("本次清理完成，共删除 " + std::to_string(removed) + " 个过期文件\n");
  return removed;
}

}  // namespace app
