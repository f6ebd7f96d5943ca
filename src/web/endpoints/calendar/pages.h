#pragma once
// Page routes of this module: the year calendar ("/", "/calendar.html"), the
// code chart, the UUID page and the pages that work in the browser alone.
// Handlers run on any connection thread and read only the application object
// and the embedded files.
#include "core/interfaces/app.h"
#include "web/http/router.h"

namespace calendar_endpoints {

void Register(http::Router& r, core::App& app);

}  // namespace calendar_endpoints
