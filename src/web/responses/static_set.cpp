/*
 * Serves embedded files under both their own names and the names the pages use. StaticFile tries
 * the embedded name first and the alias table second, and the file system view builds on it by
 * adding the "static/" prefix. Directories are not stored: they are derived from the names below
 * them, so Stat falls back to List when no file matches.
 */
#include "web/responses/static_set.h"

#include <algorithm>
#include <set>
#include <utility>

#include "util/assets/assets.h"

namespace responses {
namespace {

// Page name → embedded name. Entries ending in "/" map a whole folder.
const std::pair<std::string_view, std::string_view> kAliases[] = {
    {"static/css/bulma.min.css", "static/bulma/bulma.min.css"},
    {"static/css/font-awesome.min.css", "static/font-awesome/css/font-awesome.min.css"},
    {"static/fonts/", "static/font-awesome/fonts/"},
    {"static/js/htmx.min.js", "static/htmx/htmx.min.js"},
    {"static/js/xlsx.full.min.js", "static/xlsx/xlsx.full.min.js"},
};

std::string Resolve(std::string_view name) {
  for (auto [from, to] : kAliases) {
    if (from.back() == '/' ? name.substr(0, from.size()) == from : name == from)
      return std::string(to) + std::string(name.substr(from.size()));
  }
  return std::string(name);
}

class Static : public http::FileSystem {
 public:
  http::FileInfo Stat(const std::string& name) const override {
    http::FileInfo fi;
    if (auto f = StaticFile("static/" + name)) {
      fi.exists = true;
      fi.size = int64_t(f->size());
      return fi;
    }
    // A directory exists only if something is listed under it.
    fi.exists = fi.is_dir = !List(name).empty();
    return fi;
  }
  base::Error Read(const std::string& name, std::string* out) const override {
    auto f = StaticFile("static/" + name);
    if (!f) return base::Error::New("open " + name + ": file does not exist");
    out->assign(*f);
    return {};
  }
  std::vector<http::DirEntry> List(const std::string& name) const override {
    std::string dir = "static/" + name + (name.empty() ? "" : "/");
    // The set sorts the entries and merges repeats, as many files can share one subfolder and an
    // alias can repeat an embedded name.
    std::set<std::pair<std::string, bool>> seen;
    auto add = [&](const std::string& full) {
      if (full.rfind(dir, 0) != 0) return;
      std::string rest = full.substr(dir.size());
      auto slash = rest.find('/');
      // Only the first path component is kept, and a slash after it marks a directory: listing the
      // root turns static/css/bulma.min.css into the directory "css".
      seen.insert({slash == std::string::npos ? rest : rest.substr(0, slash), slash != std::string::npos});
    };
    for (const auto& n : assets::List(dir)) add(n);
    // Alias names show up where the pages expect them.
    for (auto [from, to] : kAliases) {
      if (from.back() == '/') {
        for (const auto& n : assets::List(to)) add(std::string(from) + n.substr(to.size()));
      } else {
        add(std::string(from));
      }
    }
    std::vector<http::DirEntry> out;
    for (auto& [n, d] : seen)
      if (!n.empty()) out.push_back({n, d});
    return out;
  }
};

}  // namespace

std::optional<std::string_view> StaticFile(std::string_view name) {
  if (auto f = assets::Get(name)) return f;
  std::string real = Resolve(name);
  // An unchanged name has already missed, so it is not looked up twice.
  if (real != name) return assets::Get(real);
  return std::nullopt;
}

std::shared_ptr<http::FileSystem> StaticFS() {
  // One shared instance is enough because Static has no fields; the language makes its first
  // construction thread-safe.
  static auto fs = std::make_shared<Static>();
  return fs;
}

}  // namespace responses
