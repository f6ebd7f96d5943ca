#pragma once
// Desktop documents: the shared layout with one page of the desktop set
// ("pages/desktop/<name>.html", which fills the layout's "content").
#include <string>

#include <kainjow/mustache.hpp>

namespace dui {

using PageData = kainjow::mustache::data;

// Whatever could be rendered: a missing file renders as empty text, and a
// template error yields what was produced before it (possibly nothing).
std::string RenderDesktopPage(const std::string& name, PageData data);

// The base data of every desktop page: CSS and JS inline (trusted text).
PageData BasePageData();

}  // namespace dui
