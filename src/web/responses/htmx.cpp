/*
 * Sends the message as JSON in a header; encoding escapes quotes and line breaks.
 */
#include "web/responses/htmx.h"

#include "web/responses/envelope.h"

namespace responses {

void ShowError(http::Response& w, const std::string& message) {
  w.SetHeader("HX-Trigger", "{\"showError\":{\"data\":" + responses::EncodeJSON(responses::Json(message)) + "}}");
}

}  // namespace responses
