#pragma once
// Page rendering. Every page is pages/<file>: its whole text is the block
// "content", framed by pages/layout.html ({{> content}}), with the blocks of
// pages/nav.html available to it: {{> WebNAV}} near the top of the content,
// {{> WebBurger}} at its end; the blocks of pages/blocks/*.html likewise
// (ChatBox). A file holds named blocks as
//   {{!define NAME}} ... {{!end}}
// Page sets are built once and shared; all functions are thread-safe.
//
// Adding a page:
//   r.Get("/t/excel.html", web::Page(app, "excel.html"));       // TplCtx only
//   r.Get("/t/x.html", [&app](eatx::Request&, eatx::Response& w) {
//     auto d = web::PageData(app); d.set("MAXTEXT", 5000); web::Render(w, "x.html", d); });
#include <map>
#include <string>

#include "duck/app.h"
#include "eatx/mux.h"
#include "eatxr/html.h"

namespace web {

// layout.html + `page` + nav.html's blocks. Pages outside the set of
// embedded files render as an empty reply.
const eatxr::Template& PageSet(const std::string& page);
// layout.html + `page` without the navigation blocks (bulma.html).
const eatxr::Template& BareSet(const std::string& page);

// TplCtx as template data (CSS, JS, GlobalTitle).
eatxr::Data PageData(duck::App& app);
// Renders with eatxr::HTML; the rendering error is dropped (empty 200 reply).
void Render(eatx::Response& w, const std::string& page, const eatxr::Data& data);
// A handler rendering `page` with PageData.
eatx::Handler Page(duck::App& app, std::string page);

// The named blocks of a text ("{{!define NAME}}...{{!end}}").
std::map<std::string, std::string> Blocks(const std::string& text);

}  // namespace web
