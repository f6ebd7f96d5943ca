#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "web/responses/envelope.h"
#include "web/endpoints/drop/drop.h"
#include "util/files/unique_file.h"
#include "web/endpoints/drop/routes.h"
#include "web/pages/pages.h"
#include "util/common/uuid.h"
#include "util/files/safe_name.h"

namespace drop_endpoints {

namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes the parts named "file" straight into files as they arrive, so an
// upload of any size never sits in memory or in a second copy. Each goes to
// a hidden name first (no drop marker, an unguessable UUID) and is renamed
// into the drop, never over another file, only once its last byte is written.
class DropWriter {
 public:
  explicit DropWriter(std::string dir) : dir_(std::move(dir)) {}
  ~DropWriter() { DropUnfinished(); }

  bool OnPart(const http::Part& part) {
    if (!closeFile()) return false;
    // A part without a file name is a plain field, as browsers send them.
    if (part.name != "file" || part.filename.empty()) return true;
    client_name_ = part.filename;
    temp_ = dir_ + "/.drop-" + util::NewUUIDv4() + ".part";
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) return fail(files::NameError("open", "a new drop file", errno));
    return true;
  }

  bool OnData(const char* data, size_t n) {
    if (fd_ < 0) return true;  // a plain field's bytes
    while (n > 0) {
      ssize_t k = ::write(fd_, data, n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return fail(files::NameError("write", files::CleanName(client_name_), errno));
      data += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  // Ends the last file; false when closing or renaming it failed.
  bool Finish() { return closeFile(); }

  // A cut-off body or a full disk leaves its last file half-written: it goes.
  void DropUnfinished() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
  }

  const std::vector<std::string>& Stored() const { return stored_; }
  const base::Error& Failure() const { return failure_; }

 private:
  bool closeFile() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) {
      int e = errno;
      ::unlink(temp_.c_str());
      return fail(files::NameError("close", files::CleanName(client_name_), e));
    }
    // Same name in the same nanosecond: the next nanosecond, never a replace.
    for (int64_t ns = nowNanos(), tries = 0;; ++ns, ++tries) {
      std::string final_path = dir_ + "/" + DropFileName(client_name_, ns);
      if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0) {
        stored_.push_back(final_path);
        return true;
      }
      if (errno != EEXIST || tries >= 16) {
        int e = errno;
        ::unlink(temp_.c_str());
        return fail(files::NameError("rename", files::CleanName(client_name_), e));
      }
    }
  }
  bool fail(base::Error err) {
    failure_ = std::move(err);
    return false;
  }

  std::string dir_;
  std::string client_name_;
  std::string temp_;
  int fd_ = -1;
  std::vector<std::string> stored_;
  base::Error failure_;
};

}  // namespace

http::Handler AirUpload(core::App& app) {
  return [&app](http::Request& r, http::Response& w) {
    DropWriter drop(app.Dir());
    base::Error err = r.ReadParts([&](const http::Part& p) { return drop.OnPart(p); },
                                  [&](const char* d, size_t n) { return drop.OnData(d, n); });
    if (drop.Failure()) {
      drop.DropUnfinished();  // a full disk leaves a partial file: never list it
      return responses::Error(w, r, drop.Failure());
    }
    if (err) {
      drop.DropUnfinished();
      return responses::BadRequest(w, r, base::Wrap("upload error: %v", err).message());
    }
    if (!drop.Finish()) return responses::Error(w, r, drop.Failure());
    if (drop.Stored().empty()) return responses::BadRequest(w, r, "未找到上传文件");
    responses::Succeed(w, r, drop.Stored());
  };
}

http::Handler AirFiles(core::App& app) {
  return [&app](http::Request& r, http::Response& w) {
    std::vector<AirDropFileInfo> files;
    if (auto err = ListDropFiles(app.Dir(), &files)) return responses::Error(w, r, err);
    if (files.empty()) {
      // An empty list is written as null, with the key present.
      w.SetHeader("Content-Type", "application/json");
      w.SetStatus(200);
      w.Write("{\"code\":0,\"msg\":\"success\",\"data\":null}\n");
      return;
    }
    responses::Succeed(w, r, files);
  };
}

http::Handler AirDelete(core::App& app) {
  return [&app](http::Request& r, http::Response& w) {
    std::string id = r.Query("id");
    // Only drop files: the log and the other tools' results are not the drop's.
    if (!IsDropName(id)) return responses::BadRequest(w, r, id);
    std::string path = app.Dir() + "/" + id;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return responses::BadRequest(w, r, id);
    if (::unlink(path.c_str()) != 0) return responses::Error(w, r, files::NameError("remove", id, errno));
    responses::Succeed(w, r, id);
  };
}

http::Handler AirDownload(core::App& app) {
  return [&app](http::Request& r, http::Response& w) {
    std::string dir = app.Dir();
    w.Stream([&r, &w, dir] {
      auto err = WriteDropZip(dir, [&w](std::string_view bytes) { return w.Write(bytes); });
      // The archive has been ended; the failure follows what was sent.
      if (err) responses::Error(w, r, err);
    });
  };
}

void Register(http::Router& r, core::App& app) {
  r.Post("/air_upload", AirUpload(app));
  r.Get("/air_files", AirFiles(app));
  r.Delete("/air_delete", AirDelete(app));
  r.Get("/air_download", AirDownload(app));
}

void RegisterPages(http::Router& r, core::App& app) { r.Get("/t/temp-drop.html", pages::Page(app, "temp-drop.html")); }

}  // namespace drop_endpoints
