/*
 * Turns a call's tokens, error and end into JavaScript statements and posts them through the
 * shared ViewHandle.
 */
#include "desktop/window/token_sink.h"

#include "desktop/window/js_quote.h"

namespace desktop {

void UITokenSink::OnDone() {
  if (done_.empty()) done_ = "kraiDone";
  // The job runs later on the main thread, so it takes a copy and does not need the sink alive.
  std::string fn = done_;
  runOD([fn](webview::WebView& v) { v.Eval("window." + fn + " && window." + fn + "()"); });
}

void UITokenSink::OnError(const base::Error& err) {
  std::string text = err.message();
  runOD([text](webview::WebView& v) { v.Eval("showError(" + JsQuote(text) + ");"); });
}

void UITokenSink::OnToken(std::string_view token) {
  if (jsFunc_.empty()) jsFunc_ = "appendToken";
  view_->PostEval("window." + jsFunc_ + "(" + JsQuote(mark_) + "," + JsQuote(token) + ");");
}

std::string UITokenSink::SPrefix() {
  if (startPrefix_.empty()) startPrefix_ = "▷ ";
  return startPrefix_;
}

}  // namespace desktop
