/*
 * Turns a URL path into a file, a listing, a redirect or an error reply. ServeFS cleans the path,
 * asks the FileSystem what lies there and picks the reply; small files and index pages are read
 * whole and passed to ServeContent, which also answers date conditions, while large files on disk
 * go out through SendFile. Disk is the folder-backed FileSystem; its calls go through Resolve
 * afresh, so it holds nothing but the root path. CleanPath removes ".." from the text alone, and
 * Resolve then compares real paths, which catches links that the text cannot show.
 */
#include "web/http/fileserver.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "util/files/mime.h"
#include "util/files/sniff.h"

namespace http {
namespace fs = std::filesystem;

// Splits at "/" and keeps a stack of names, so "/a/./../../b//c" becomes "/b/c": the first ".."
// pops "a", the second finds the stack empty and is dropped. A trailing slash is lost too, which
// is why ServeFS tests the raw path for it.
std::string CleanPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string p = path.substr(i, j - i);
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!p.empty() && p != ".") {
      parts.push_back(p);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

namespace {

std::string HttpDate(std::time_t t) {
  char buf[64];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Gives 0 for text that does not parse, which ServeContent takes as no condition. timegm reads the
// fields as UTC, where mktime would apply the local zone.
std::time_t ParseHttpDate(const std::string& s) {
  std::tm tm{};
  if (!strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) return 0;
  return timegm(&tm);
}

std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string UrlEscapePath(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte above 127 still gives hex indexes from 0 to 15: 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-_.~!$&'()*+,;=:@/", c)) out += char(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Files above this size are sent from disk as they are read.
constexpr int64_t kSendFileFrom = 1 << 20;

std::string TypeFor(const std::string& name, std::string_view head) {
  std::string type;
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  // The dot must come after the last slash: in "v1.2/readme" it belongs to the folder, so the type
  // is sniffed from the bytes.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) type = files::TypeByExtension(name.substr(dot));
  return type.empty() ? files::SniffContentType(head) : type;
}

void NotFound(Response& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetStatus(404);
  w.Write("404 page not found\n");
}

class Disk : public FileSystem {
 public:
  explicit Disk(std::string root) : root_(std::move(root)) {}

  // The real path of `name`, or "" when it escapes the root or does not exist.
  std::string Resolve(const std::string& name) const {
    std::error_code ec;
    // The root is resolved as well, since a link in it would make the prefix comparison below
    // fail.
    fs::path root = fs::canonical(root_, ec);
    if (ec) return "";
    fs::path p = fs::canonical(root / name, ec);
    if (ec) return "";
    auto rs = root.string(), ps = p.string();
    // The added slash stops "/srv/www2" from passing as inside "/srv/www"; a root of "/" already
    // ends in one.
    if (ps != rs && ps.rfind(rs + (rs.back() == '/' ? "" : "/"), 0) != 0) return "";
    return ps;
  }

  FileInfo Stat(const std::string& name) const override {
    FileInfo fi;
    std::string p = Resolve(name);
    if (p.empty()) return fi;
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return fi;
    fi.exists = true;
    fi.is_dir = S_ISDIR(st.st_mode);
    fi.size = st.st_size;
    fi.mtime = st.st_mtime;
    fi.forbidden = ::access(p.c_str(), R_OK) != 0;
    return fi;
  }

  base::Error Read(const std::string& name, std::string* out) const override {
    std::string p = Resolve(name);
    std::ifstream in(p, std::ios::binary);
    if (p.empty() || !in) return base::Error::New("open " + name + ": " + std::strerror(errno));
    out->assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return base::Error::New("read " + name + ": input/output error");
    return {};
  }

  std::string DiskPath(const std::string& name) const override { return Resolve(name); }

  std::vector<DirEntry> List(const std::string& name) const override {
    std::vector<DirEntry> out;
    std::string p = Resolve(name);
    if (p.empty()) return out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(p, ec)) out.push_back({e.path().filename().string(), e.is_directory(ec)});
    return out;
  }

 private:
  std::string root_;
};

}  // namespace

std::shared_ptr<FileSystem> DiskFS(std::string root) { return std::make_shared<Disk>(std::move(root)); }

void ServeContent(Request& r, Response& w, const std::string& name, std::time_t mtime, std::string data,
                  const std::string* content_type) {
  if (mtime > 0) {
    std::string ims = r.Header("If-Modified-Since");
    // If-None-Match takes precedence over the date in HTTP, so its presence turns this test off.
    if (!ims.empty() && r.Header("If-None-Match").empty()) {
      std::time_t t = ParseHttpDate(ims);
      if (t > 0 && mtime <= t) {
        w.SetHeader("Last-Modified", HttpDate(mtime));
        w.SetStatus(304);
        return;
      }
    }
    w.SetHeader("Last-Modified", HttpDate(mtime));
  }
  std::string type = content_type ? *content_type : TypeFor(name, data);
  w.SetHeader("Content-Type", type);
  w.SetHeader("Accept-Ranges", "bytes");
  w.Write(data);
}

void ServeFS(Request& r, Response& w, const FileSystem& fsys, const std::string& upath,
             const std::string* content_type) {
  // From here on raw starts with a slash, so raw.back() is valid and an empty path means the root.
  std::string raw = upath.empty() || upath[0] != '/' ? "/" + upath : upath;
  std::string clean = CleanPath(raw);
  std::string name = clean == "/" ? "" : clean.substr(1);
  FileInfo fi = fsys.Stat(name);
  if (!fi.exists) return NotFound(w);
  if (fi.forbidden) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetStatus(403);
    w.Write("403 Forbidden\n");
    return;
  }
  // Redirects keep relative links in listings right.
  const std::string& full = r.Path();
  if (fi.is_dir && raw.back() != '/') {
    // The target is relative to the request's own path, so the route prefix need not be known:
    // "/static/docs" gets "./docs/", which the client resolves to "/static/docs/". The "./" keeps
    // a name with a colon from being read as a URL scheme.
    auto slash = full.rfind('/');
    w.SetHeader("Location", "./" + UrlEscapePath(full.substr(slash + 1)) + "/");
    w.SetStatus(301);
    return;
  }
  if (!fi.is_dir && raw.size() > 1 && raw.back() == '/') {
    // The client takes the trailing slash as one level deeper, hence "../": "/static/x.css/" gets
    // "../x.css", which resolves to "/static/x.css".
    std::string trimmed = full.substr(0, full.size() - 1);
    w.SetHeader("Location", "../" + UrlEscapePath(trimmed.substr(trimmed.rfind('/') + 1)));
    w.SetStatus(301);
    return;
  }
  if (fi.is_dir) {
    std::string index = name.empty() ? "index.html" : name + "/index.html";
    FileInfo ii = fsys.Stat(index);
    // A folder named index.html does not count, and the listing is sent instead.
    if (ii.exists && !ii.is_dir) {
      std::string data;
      if (auto err = fsys.Read(index, &data)) return NotFound(w);
      return ServeContent(r, w, index, ii.mtime, std::move(data), content_type);
    }
    auto entries = fsys.List(name);
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& e : entries) {
      std::string n = e.name + (e.is_dir ? "/" : "");
      // The URL escape leaves "&" and the single quote alone, so the link needs the HTML escape on
      // top of it.
      body += "<a href=\"" + HtmlEscape(UrlEscapePath(n)) + "\">" + HtmlEscape(n) + "</a>\n";
    }
    body += "</pre>\n";
    if (fi.mtime > 0) w.SetHeader("Last-Modified", HttpDate(fi.mtime));
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.Write(body);
    return;
  }
  // Exactly 1 MiB (1048576 bytes) still goes through memory, as does a larger file whose DiskPath
  // is "".
  std::string disk = fi.size > kSendFileFrom ? fsys.DiskPath(name) : "";
  if (!disk.empty()) {
    // Type from the name, else from the first bytes.
    std::string head;
    if (!content_type) {
      std::ifstream in(disk, std::ios::binary);
      head.resize(512);
      in.read(head.data(), 512);
      // Cut to what was really read, so that sniffing does not see the zero bytes resize put
      // there.
      head.resize(size_t(in.gcount()));
    }
    std::string type = content_type ? *content_type : TypeFor(name, head);
    if (fi.mtime > 0) w.SetHeader("Last-Modified", HttpDate(fi.mtime));
    w.SetHeader("Content-Type", type);
    w.SetHeader("Accept-Ranges", "bytes");
    w.SendFile(disk, fi.size);
    return;
  }
  std::string data;
  if (auto err = fsys.Read(name, &data)) return NotFound(w);
  ServeContent(r, w, name, fi.mtime, std::move(data), content_type);
}

}  // namespace http
