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
//   r.Get("/t/excel.html", pages::Page(app, "excel.html"));       // TplCtx only
//   r.Get("/t/x.html", [&app](http::Request&, http::Response& w) {
//     auto d = pages::PageData(app); d.set("MAXTEXT", 5000); pages::Render(w, "x.html", d); });
#include <map>
#include <string>

#include "core/interfaces/app.h"
#include "web/http/mux.h"
#include "web/responses/html.h"

namespace pages {

// layout.html + `page` + nav.html's blocks. Pages outside the set of
// embedded files render as an empty reply.
const responses::Template& PageSet(const std::string& page);
// layout.html + `page` without the navigation blocks (bulma.html).
const responses::Template& BareSet(const std::string& page);

// TplCtx as template data (CSS, JS, GlobalTitle).
responses::Data PageData(core::App& app);
// Renders with responses::HTML; the rendering error is dropped (empty 200 reply).
void Render(http::Response& w, const std::string& page, const responses::Data& data);
// A handler rendering `page` with PageData.
http::Handler Page(core::App& app, std::string page);

// The named blocks of a text ("{{!define NAME}}...{{!end}}").
std::map<std::string, std::string> Blocks(const std::string& text);

}  // namespace pages
