#pragma once
// File-drop endpoints of the api/tool group and their page:
//   POST   /air_upload           parts named "file" → drop files; data: their paths
//   GET    /air_files            data: AirDropFileInfo list, or null when none
//   DELETE /air_delete?id=<name> a drop file (bare name with the drop marker); others 400
//   GET    /air_download         every drop file as one ZIP, streamed
// Uploads are written to their drop files as they arrive (nothing is held
// in memory). Handlers share only the application directory.
#include "core/interfaces/app.h"
#include "web/http/router.h"

namespace drop_endpoints {

http::Handler AirUpload(core::App& app);
http::Handler AirFiles(core::App& app);
http::Handler AirDelete(core::App& app);
http::Handler AirDownload(core::App& app);

// The four endpoints on the current (api/tool) router.
void Register(http::Router& r, core::App& app);
// GET /t/temp-drop.html.
void RegisterPages(http::Router& r, core::App& app);

}  // namespace drop_endpoints
