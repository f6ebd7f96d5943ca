/*
 * Registers the GET routes that serve files: embedded assets, the application directory, a
 * directory under the user's home and the tail of the log. Most handlers pass the wildcard part of
 * the path to http::ServeFS with a matching file system; the log route reads its file itself.
 * Handlers hold app by reference, so it must outlive the router.
 */
#include "web/pages/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "web/http/fileserver.h"
#include "util/files/mime.h"
#include "util/files/tail.h"
#include "web/responses/envelope.h"
#include "web/responses/static_set.h"
#include "web/pages/pages.h"

namespace pages {
namespace {

std::string HomeDir() {
  // getenv returns null when HOME is unset, and a std::string must not be built from null.
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

}  // namespace

void RegisterFiles(http::Router& r, core::App& app) {
  r.Get("/static/*", [](http::Request& req, http::Response& w) {
    const std::string& p = req.Path();
    auto slash = p.rfind('/');
    auto dot = p.rfind('.');
    std::string type;
    // The dot counts only in the last path segment: "/static/js/app.js" yields ".js", while
    // "/static/v1.2/readme" has its last dot before its last slash and leaves the type empty.
    if (dot != std::string::npos && dot > slash) type = files::TypeByExtension(p.substr(dot));
    http::ServeFS(req, w, *responses::StaticFS(), "/" + req.Param("*"), &type);
  });
  r.Get("/favicon.ico", [](http::Request& req, http::Response& w) {
    auto f = responses::StaticFile("static/image/favicon.ico");
    if (!f) return responses::BadRequest(w, req, "not found");
    http::ServeContent(req, w, "favicon.ico", 0, std::string(*f));
  });
  r.Get("/cache/*", [&app](http::Request& req, http::Response& w) {
    // The file system object is a temporary that lives until ServeFS returns; app.Dir() is asked
    // on each request.
    http::ServeFS(req, w, *http::DiskFS(app.Dir()), "/" + req.Param("*"));
  });
  r.Get("/cache/cache.log", [&app](http::Request& req, http::Response& w) {
    std::string path = app.Dir() + "/zaru.log.log";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return responses::Error(w, req, base::Error::New("open " + path + ": " + std::strerror(errno)));
    auto [text, err] = files::TailLines(fd, 500);
    ::close(fd);
    if (err) {
      app.Logger()->Error("filex.TailLines", {{"error", err}});
      std::string all;
      // If the tail cannot be read, the whole log is sent instead. The file system is rooted at
      // "/", so the leading slash is cut: "/srv/zaru.log.log" is read as "srv/zaru.log.log". That
      // relies on app.Dir() being absolute.
      if (auto err2 = http::DiskFS("/")->Read(path.substr(1), &all)) {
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
  r.Get("/staticx/*", [](http::Request& req, http::Response& w) {
    http::ServeFS(req, w, *http::DiskFS(HomeDir() + "/muro23/staticfs"), "/" + req.Param("*"));
  });
  r.Get("/staticx/bulma", [&app](http::Request&, http::Response& w) {
    const auto& t = BareSet("bulma.html");
    if (t.Valid()) (void)responses::HTML(w, t, PageData(app));
  });
}

}  // namespace pages
