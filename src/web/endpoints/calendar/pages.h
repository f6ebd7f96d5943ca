#pragma once
// Page routes of this module: the year calendar ("/", "/calendar.html"), the
// code chart, the UUID page and the pages that work in the browser alone.
// Handlers run on any connection thread and read only the application object
// and the embedded files.
#include "duck/app.h"
#include "eatx/router.h"

namespace cal {

void Register(eatx::Router& r, duck::App& app);

}  // namespace cal
