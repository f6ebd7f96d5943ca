#pragma once
// The data every page receives. CSS and JS are trusted text: templates insert
// them raw ({{{CSS}}}, {{{JS}}}); every other value is escaped ({{GlobalTitle}}).
#include <string>

#include "core/interfaces/app.h"
#include "web/responses/html.h"

namespace responses {

struct TplCtx {
  std::string CSS;          // static/css/bulma.min.css
  std::string JS;           // static/js/notice.js, then static/js/common_web.js
  std::string GlobalTitle;  // "ZaruAI v" + version
  // The record as template data; pages add their own keys to it.
  Data ToData() const;
};

// Built per request (reads both embedded files each time).
TplCtx WebTplCtx(core::App& app);

// Base data of the desktop pages: CSS (bulma) and JS (static/js/notice.js, then
// static/js/common.js).
Data GetDataToTPL();

}  // namespace responses
