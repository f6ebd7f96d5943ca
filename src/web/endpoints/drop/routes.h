#pragma once
// File-drop endpoints of the api/tool group and their page:
//   POST   /air_upload           parts named "file" → drop files; data: their paths
//   GET    /air_files            data: AirDropFileInfo list, or null when none
//   DELETE /air_delete?id=<name> a bare file name of the drop directory
//   GET    /air_download         every drop file as one ZIP, streamed
// Uploads are written to their drop files as they arrive (nothing is held
// in memory). Handlers share only the application directory.
#include "duck/app.h"
#include "eatx/router.h"

namespace toox {

eatx::Handler AirUpload(duck::App& app);
eatx::Handler AirFiles(duck::App& app);
eatx::Handler AirDelete(duck::App& app);
eatx::Handler AirDownload(duck::App& app);

// The four endpoints on the current (api/tool) router.
void Register(eatx::Router& r, duck::App& app);
// GET /t/temp-drop.html.
void RegisterPages(eatx::Router& r, duck::App& app);

}  // namespace toox
