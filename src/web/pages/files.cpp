#include "web/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "eatx/fileserver.h"
#include "filex/mime.h"
#include "filex/tail.h"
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

void RegisterFiles(eatx::Router& r, duck::App& app) {
  r.Get("/static/*", [](eatx::Request& req, eatx::Response& w) {
    const std::string& p = req.Path();
    auto slash = p.rfind('/');
    auto dot = p.rfind('.');
    std::string type;
    if (dot != std::string::npos && dot > slash) type = filex::TypeByExtension(p.substr(dot));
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
  r.Get("/cache/cache.log", [&app](eatx::Request& req, eatx::Response& w) {
    std::string path = app.Dir() + "/zaru.log.log";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return eatxr::Error(w, req, base::Error::New("open " + path + ": " + std::strerror(errno)));
    auto [text, err] = filex::TailLines(fd, 500);
    ::close(fd);
    if (err) {
      app.Logger()->Error("filex.TailLines", {{"error", err}});
      std::string all;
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
