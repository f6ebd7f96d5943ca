#pragma once
// The desktop token sink: every token, error and end of a call becomes one
// JavaScript statement evaluated in the shown page, in call order. Called on
// any one task at a time; never waits for the window.
#include <memory>
#include <string>

#include "core/interfaces/sink.h"
#include "desktop/window/view_handle.h"

namespace desktop {

class UITokenSink : public core::TokenSink {
 public:
  UITokenSink(std::shared_ptr<ViewHandle> view, std::string mark, std::string js_func = "", std::string done = "",
              std::string start_prefix = "")
      : mark_(std::move(mark)), view_(std::move(view)), jsFunc_(std::move(js_func)), done_(std::move(done)),
        startPrefix_(std::move(start_prefix)) {}

  void OnDone() override;                          // window.<done> && window.<done>()
  void OnError(const base::Error& err) override;   // showError("<text>");
  void OnToken(std::string_view token) override;   // window.<jsFunc>("<mark>","<token>");
  std::string SPrefix() override;                  // startPrefix, default "▷ "

  // Posts a job to the window.
  void runOD(std::function<void(webview::WebView&)> job) { view_->Post(std::move(job)); }

 private:
  std::string mark_;
  std::shared_ptr<ViewHandle> view_;
  std::string jsFunc_;
  std::string done_;
  std::string startPrefix_;
};

}  // namespace desktop
