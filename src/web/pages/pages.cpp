/*
 * Builds page templates from embedded assets and renders them. Render asks PageSet for a template,
 * which Cached assembles on first use from the layout, the page text and the named blocks that
 * Blocks cuts out of other files. Later requests share the built template, while the data from
 * PageData is computed anew for each request.
 */
#include "web/pages/pages.h"

#include <map>
#include <memory>
#include <mutex>

#include "util/assets/assets.h"
#include "web/responses/tplctx.h"

namespace pages {
namespace {

std::string PageText(const std::string& name) {
  auto f = assets::Get("pages/" + name);
  return f ? std::string(*f) : std::string();
}

const responses::Template& Cached(const std::string& key, bool nav, const std::string& page) {
  // The lock covers the build as well, so two first requests cannot build the same set twice.
  // Entries are never removed or replaced, and each template sits behind its own pointer, so
  // returned references stay valid as the map grows.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<responses::Template>> sets;
  std::lock_guard lk(mu);
  auto& slot = sets[key];
  if (!slot) {
    std::string text = PageText(page);
    if (text.empty()) {
      // An unknown or empty page is cached too, as a default template that callers test with
      // Valid().
      slot = std::make_unique<responses::Template>();
    } else {
      std::map<std::string, std::string> blocks;
      if (nav) {
        blocks = Blocks(PageText("nav.html"));
        for (const auto& f : assets::List("pages/blocks/"))
          for (auto& [k, v] : Blocks(std::string(*assets::Get(f)))) blocks[k] = v;
      }
      // Set last, so the page text wins over a block that happens to be named "content"; likewise,
      // files under blocks/ override navigation blocks of the same name.
      blocks["content"] = text;
      slot = std::make_unique<responses::Template>(PageText("layout.html"), std::move(blocks));
    }
  }
  return *slot;
}

}  // namespace

// "{{!define Nav }}<b>{{!end}}" gives {"Nav": "<b>"}. Text outside blocks is ignored, a repeated
// name keeps its last text, and blocks do not nest because the first end mark closes. An unclosed
// block ends the scan, keeping those found before it.
std::map<std::string, std::string> Blocks(const std::string& text) {
  std::map<std::string, std::string> out;
  const std::string open = "{{!define ", end = "{{!end}}";
  size_t i = 0;
  for (;;) {
    size_t a = text.find(open, i);
    if (a == std::string::npos) break;
    size_t b = text.find("}}", a);
    if (b == std::string::npos) break;
    std::string name = text.substr(a + open.size(), b - a - open.size());
    while (!name.empty() && name.back() == ' ') name.pop_back();
    size_t c = text.find(end, b + 2);
    if (c == std::string::npos) break;
    out[name] = text.substr(b + 2, c - b - 2);
    i = c + end.size();
  }
  return out;
}

// The key prefixes keep the two variants of one file apart in the shared cache.
const responses::Template& PageSet(const std::string& page) { return Cached("nav:" + page, true, page); }
const responses::Template& BareSet(const std::string& page) { return Cached("bare:" + page, false, page); }

responses::Data PageData(core::App& app) { return responses::WebTplCtx(app).ToData(); }

void Render(http::Response& w, const std::string& page, const responses::Data& data) {
  const auto& t = PageSet(page);
  if (!t.Valid()) return;
  (void)responses::HTML(w, t, data);
}

http::Handler Page(core::App& app, std::string page) {
  return [&app, page](http::Request&, http::Response& w) { Render(w, page, PageData(app)); };
}

}  // namespace pages
