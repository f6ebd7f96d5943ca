#pragma once
// htmx error trigger: sets HX-Trigger to {"showError":{"data":"<message>"}};
// the page script shows `data` as a red notification. Call before writing the body.
#include <string>

#include "web/http/response.h"

namespace responses {

void ShowError(http::Response& w, const std::string& message);

}  // namespace responses
