#pragma once
// The data every page receives. CSS and JS are trusted text: templates insert
// them raw ({{{CSS}}}, {{{JS}}}); every other value is escaped ({{GlobalTitle}}).
#include <string>

#include "duck/app.h"
#include "eatxr/html.h"

namespace eatxr {

struct TplCtx {
  std::string CSS;          // static/css/bulma.min.css
  std::string JS;           // static/js/common_web.js
  std::string GlobalTitle;  // "ZaruAI v" + version
  // The record as template data; pages add their own keys to it.
  Data ToData() const;
};

// Built per request (reads both embedded files each time).
TplCtx WebTplCtx(duck::App& app);

// Base data of the desktop pages: CSS (bulma) and JS (static/js/common.js).
Data GetDataToTPL();

}  // namespace eatxr
