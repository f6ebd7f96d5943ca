#pragma once
// Who may use the settings: the page and its endpoints touch the file system
// and the model choice, so only this machine may reach them, and only pages
// of this program may post to them (see web/middleware/local_access.h).
#include "web/middleware/local_access.h"

namespace settings_page {

using middleware::IsLocalHost;
using middleware::IsLoopbackIP;
using middleware::IsOwnOrigin;
using middleware::IsThisMachineIP;

}  // namespace settings_page
