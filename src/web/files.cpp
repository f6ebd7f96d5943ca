/*
 * Registers the routes that serve files: the static set, the favicon, the application directory
 * under /cache/, a folder under the home directory, and the end of the log. Most of them hand the
 * wildcard part of the address to a file server over some root. The log route works differently:
 * it opens the file itself, asks TailFile for the last lines and falls back to the whole file if
 * that fails.
 */
#include "web/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "eatx/fileserver.h"
#include "eatx/sniff.h"
#include "eatxr/envelope.h"
#include "eatxr/static_set.h"
#include "web/pages.h"

namespace web {
namespace {

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

}  // namespace

// Finds the last n lines by counting newlines from the end. For "a\nb\nc\n" and n = 2 it skips the
// final newline, counts those at offsets 3 and 1, and returns "b\nc\n". A file with fewer lines
// comes back whole, an empty one as "". n must be at least 1, since the count never equals 0 and
// the whole file would be returned. `out` is set only on success.
base::Error TailFile(const std::string& path, int n, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::New("open " + path + ": " + std::strerror(errno));
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return base::Error::New("tail: stat: " + std::string(std::strerror(errno)));
  }
  // Read backwards in blocks until n line ends have been seen.
  off_t end = st.st_size, pos = end;
  std::string tail;
  int lines = 0;
  const off_t kBlock = 4096;
  bool done = false;
  while (pos > 0 && !done) {
    // A 10000-byte file is read from offsets 5904, 1808 and 0, the last block being the short one.
    off_t start = pos > kBlock ? pos - kBlock : 0;
    std::string block(size_t(pos - start), '\0');
    ssize_t got = pread(fd, block.data(), block.size(), start);
    if (got != ssize_t(block.size())) {
      ::close(fd);
      return base::Error::New("tail: read: " + std::string(got < 0 ? std::strerror(errno) : "short read"));
    }
    for (off_t i = off_t(block.size()) - 1; i >= 0; i--) {
      if (block[size_t(i)] != '\n') continue;
      if (start + i == end - 1) continue;  // the file's final newline ends the last line
      if (++lines == n) {
        // Blocks arrive last first, so each is put in front of what is already there.
        tail = block.substr(size_t(i) + 1) + tail;
        done = true;
        break;
      }
    }
    if (!done) tail = block + tail;
    pos = start;
  }
  ::close(fd);
  *out = std::move(tail);
  return {};
}

void RegisterFiles(eatx::Router& r, duck::App& app) {
  r.Get("/static/*", [](eatx::Request& req, eatx::Response& w) {
    const std::string& p = req.Path();
    auto slash = p.rfind('/');
    auto dot = p.rfind('.');
    std::string type;
    // The dot must come after the last slash, so a dot in a folder name is not taken for an
    // extension; "app.min.js" is looked up as ".js".
    if (dot != std::string::npos && dot > slash) type = eatx::TypeByExtension(p.substr(dot));
    eatx::ServeFS(req, w, *eatxr::StaticFS(), "/" + req.Param("*"), &type);
  });
  r.Get("/favicon.ico", [](eatx::Request& req, eatx::Response& w) {
    auto f = eatxr::StaticFile("static/image/favicon.ico");
    if (!f) return eatxr::BadRequest(w, req, "not found");
    eatx::ServeContent(req, w, "favicon.ico", 0, std::string(*f));
  });
  r.Get("/cache/*", [&app](eatx::Request& req, eatx::Response& w) {
    eatx::ServeFS(req, w, *eatx::DiskFS(app.Dir()), "/" + req.Param("*"));
  });
  // The address says cache.log, but the text comes from zaru.log.log in the application directory.
  r.Get("/cache/cache.log", [&app](eatx::Request& req, eatx::Response& w) {
    std::string path = app.Dir() + "/zaru.log.log";
    // Opened only to find out whether the log can be read, so that a missing log gets an error
    // reply instead of going through the fallback below.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return eatxr::Error(w, req, base::Error::New("open " + path + ": " + std::strerror(errno)));
    ::close(fd);
    std::string text;
    if (auto err = TailFile(path, 500, &text)) {
      app.Logger()->Error("filex.TailLines", {{"error", err}});
      std::string all;
      // This file system is rooted at "/", so the path's leading slash is dropped; that relies on
      // app.Dir() being absolute.
      if (auto err2 = eatx::DiskFS("/")->Read(path.substr(1), &all)) {
        w.SetHeader("Content-Type", "text/plain; charset=utf-8");
        w.SetStatus(500);
        w.Write(err2.message() + "\n");
        return;
      }
      text = std::move(all);
    }
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.Write(text);
  });
  r.Get("/staticx/*", [](eatx::Request& req, eatx::Response& w) {
    eatx::ServeFS(req, w, *eatx::DiskFS(HomeDir() + "/muro23/staticfs"), "/" + req.Param("*"));
  });
  r.Get("/staticx/bulma", [&app](eatx::Request&, eatx::Response& w) {
    const auto& t = BareSet("bulma.html");
    if (t.Valid()) (void)eatxr::HTML(w, t, PageData(app));
  });
}

}  // namespace web
