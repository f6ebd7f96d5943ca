#include "hx/hx.h"

#include "eatxr/envelope.h"

namespace hx {

void ShowError(eatx::Response& w, const std::string& message) {
  w.SetHeader("HX-Trigger", "{\"showError\":{\"data\":" + eatxr::EncodeJSON(eatxr::Json(message)) + "}}");
}

}  // namespace hx
