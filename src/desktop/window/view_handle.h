#pragma once
// A shared, thread-safe way to post jobs to the desktop window. Sinks keep it
// beyond the window's life; after Close() posts are dropped.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/webview/webview.h"

namespace desktop {

class ViewHandle {
 public:
  explicit ViewHandle(webview::WebView* view) : view_(view) {}
  // Any thread; the job runs later on the main thread, in posting order.
  void Post(std::function<void(webview::WebView&)> job);
  // Posts a job that evaluates `js`.
  void PostEval(std::string js);
  // Main thread, before the window is destroyed.
  void Close();

 private:
  std::mutex mu_;
  webview::WebView* view_;
};

}  // namespace desktop
