#include "desktop/window/view_handle.h"

namespace desktop {

void ViewHandle::Post(std::function<void(webview::WebView&)> job) {
  std::lock_guard<std::mutex> l(mu_);
  if (!view_) return;
  webview::WebView* v = view_;
  // The window's queue is closed before the view goes away, so `v` is alive
  // whenever the job runs.
  v->Dispatch([v, job = std::move(job)] { job(*v); });
}

void ViewHandle::PostEval(std::string js) {
  Post([js = std::move(js)](webview::WebView& v) { v.Eval(js); });
}

void ViewHandle::Close() {
  std::lock_guard<std::mutex> l(mu_);
  view_ = nullptr;
}

}  // namespace desktop
