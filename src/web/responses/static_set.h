#pragma once
// The static set as the pages address it: the embedded "static/..." files,
// plus the vendored front-end files under the names the pages use
// (static/css/bulma.min.css, static/css/font-awesome.min.css, static/fonts/*,
// static/js/htmx.min.js, static/js/xlsx.full.min.js). Thread-safe.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/http/fileserver.h"

namespace responses {

// "static/css/bulma.min.css" and the like; nullopt when absent.
std::optional<std::string_view> StaticFile(std::string_view name);
// The static set as a file system rooted at "static/".
std::shared_ptr<http::FileSystem> StaticFS();

}  // namespace responses
