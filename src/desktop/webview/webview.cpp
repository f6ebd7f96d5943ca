#include "desktop/webview/webview.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

namespace webview {

// Shared between the view and the idle sources it schedules, so a source that
// fires after the view is gone finds an empty, closed queue.
struct JobQueue {
  std::mutex mu;
  std::deque<std::function<void()>> jobs;
  bool scheduled = false;
  bool closed = false;
};

namespace {

constexpr const char* kChannel = "__zaru_bind";

struct DrainCtx {
  std::shared_ptr<JobQueue> q;
};

gboolean Drain(gpointer data) {
  auto* d = static_cast<DrainCtx*>(data);
  auto& q = *d->q;
  size_t n;
  {
    std::lock_guard<std::mutex> l(q.mu);
    n = q.jobs.size();
  }
  // Run only what was queued when we started, so a steady stream of jobs
  // cannot starve input and drawing.
  for (size_t i = 0; i < n; ++i) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> l(q.mu);
      if (q.closed || q.jobs.empty()) break;
      job = std::move(q.jobs.front());
      q.jobs.pop_front();
    }
    job();
  }
  std::lock_guard<std::mutex> l(q.mu);
  if (!q.closed && !q.jobs.empty()) return G_SOURCE_CONTINUE;
  q.scheduled = false;
  return G_SOURCE_REMOVE;
}

void FreeDrain(gpointer data) { delete static_cast<DrainCtx*>(data); }

}  // namespace

bool InitDisplay() {
  static bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

WebView::WebView(bool debug) : jobs_(std::make_shared<JobQueue>()) {
  // Ephemeral: nothing is written under the user's data or cache folders.
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  ucm_ = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm_,
                                       nullptr));
  g_object_unref(ctx);
  g_object_ref_sink(view_);

  WebKitSettings* s = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_access_clipboard(s, TRUE);
  if (debug) {
    webkit_settings_set_enable_developer_extras(s, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(s, TRUE);
  }

  webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, kChannel, nullptr);
  g_signal_connect(ucm_, "script-message-with-reply-received", G_CALLBACK(&WebView::OnMessage), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WebView::OnLoadChanged), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_signal_connect(window_, "destroy", G_CALLBACK(&WebView::OnWindowDestroyed), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

WebView::~WebView() {
  Destroy();
  if (view_) g_object_unref(view_);
  if (ucm_) g_object_unref(ucm_);
}

void WebView::SetTitle(const std::string& title) {
  if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

void WebView::SetSize(int width, int height, Hint hint) {
  if (!window_) return;
  auto* w = GTK_WINDOW(window_);
  gtk_window_set_resizable(w, hint != Hint::Fixed);
  switch (hint) {
    case Hint::Min:
      gtk_widget_set_size_request(window_, width, height);
      break;
    case Hint::Max: {
      GdkGeometry g{};
      g.max_width = width;
      g.max_height = height;
      gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MAX_SIZE);
      break;
    }
    case Hint::Fixed:
      gtk_widget_set_size_request(window_, width, height);
      [[fallthrough]];
    case Hint::None:
      gtk_window_set_default_size(w, width, height);
      gtk_window_resize(w, width, height);
      break;
  }
}

void WebView::AddBindingScript(const std::string& name) {
  std::string js = "(function(){var n=" + nlohmann::json(name).dump() +
                   ";window[n]=function(){var a=Array.prototype.slice.call(arguments);"
                   "return window.webkit.messageHandlers." + kChannel +
                   ".postMessage(JSON.stringify([n,a])).then(function(r){"
                   "return (r===undefined||r===null||r==='')?null:JSON.parse(r);});};})();";
  WebKitUserScript* us = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm_, us);
  webkit_user_script_unref(us);
  if (ready_) EvalNow(js);
}

base::Error WebView::Bind(const std::string& name, BindFn fn) {
  if (name.empty()) return base::Error::New("empty name");
  if (!fn) return base::Error::New("no function");
  if (bindings_.count(name)) return base::Error::New("already bound");
  bindings_[name] = std::move(fn);
  AddBindingScript(name);
  return {};
}

void WebView::OnMessage(WebKitUserContentManager*, void* value, WebKitScriptMessageReply* reply, void* self_p) {
  auto* self = static_cast<WebView*>(self_p);
  auto* v = static_cast<JSCValue*>(value);
  gchar* raw = jsc_value_to_string(v);
  std::string text = raw ? raw : "";
  g_free(raw);
  auto msg = nlohmann::json::parse(text, nullptr, false);
  if (!msg.is_array() || msg.size() != 2 || !msg[0].is_string() || !msg[1].is_array()) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return;
  }
  auto it = self->bindings_.find(msg[0].get<std::string>());
  if (it == self->bindings_.end()) {
    webkit_script_message_reply_return_error_message(reply, "not bound");
    return;
  }
  std::string id = std::to_string(++self->next_call_);
  self->calls_[id] = Pending{webkit_script_message_reply_ref(reply),
                             JSC_CONTEXT(g_object_ref(jsc_value_get_context(v)))};
  // Copy: the function may rebind or destroy nothing, but keep it alive anyway.
  BindFn fn = it->second;
  fn(id, msg[1].dump());
}

void WebView::Return(const std::string& id, int status, const std::string& result) {
  auto it = calls_.find(id);
  if (it == calls_.end()) return;
  Pending p = it->second;
  calls_.erase(it);
  if (status == 0) {
    JSCValue* v = jsc_value_new_string(p.ctx, result.empty() ? "null" : result.c_str());
    webkit_script_message_reply_return_value(p.reply, v);
    g_object_unref(v);
  } else {
    webkit_script_message_reply_return_error_message(p.reply, result.c_str());
  }
  webkit_script_message_reply_unref(p.reply);
  g_object_unref(p.ctx);
}

void WebView::Dispatch(std::function<void()> job) {
  std::lock_guard<std::mutex> l(jobs_->mu);
  if (jobs_->closed) return;
  jobs_->jobs.push_back(std::move(job));
  if (jobs_->scheduled) return;
  jobs_->scheduled = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, Drain, new DrainCtx{jobs_}, FreeDrain);
}

void WebView::SetHtml(const std::string& html) {
  if (!view_ || !window_) return;
  ready_ = false;
  webkit_web_view_load_html(view_, html.c_str(), nullptr);
}

void WebView::OnLoadChanged(WebKitWebView* view, int event, void* self_p) {
  auto* self = static_cast<WebView*>(self_p);
  if (event != WEBKIT_LOAD_FINISHED) return;
  // A load cut short by a newer one also "finishes"; wait for the newer one.
  if (webkit_web_view_is_loading(view)) return;
  self->ready_ = true;
  auto queued = std::move(self->queued_js_);
  self->queued_js_.clear();
  for (auto& js : queued) self->EvalNow(js);
}

void WebView::Eval(const std::string& js) {
  if (!ready_) {
    queued_js_.push_back(js);
    return;
  }
  EvalNow(js);
}

void WebView::EvalNow(const std::string& js) {
  if (!view_ || !window_) return;
  webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void WebView::Run() {
  if (!window_) return;
  gtk_widget_show_all(window_);
  running_ = true;
  gtk_main();
  running_ = false;
}

void WebView::Terminate() {
  Dispatch([this] {
    if (running_) gtk_main_quit();
  });
}

void WebView::OnWindowDestroyed(GtkWidget*, void* self_p) {
  auto* self = static_cast<WebView*>(self_p);
  self->window_ = nullptr;
  if (self->running_) gtk_main_quit();
}

void WebView::Destroy() {
  {
    std::lock_guard<std::mutex> l(jobs_->mu);
    jobs_->closed = true;
    jobs_->jobs.clear();
  }
  for (auto& [id, p] : calls_) {
    webkit_script_message_reply_return_error_message(p.reply, "window closed");
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.ctx);
  }
  calls_.clear();
  queued_js_.clear();
  if (window_) {
    GtkWidget* w = window_;
    window_ = nullptr;
    gtk_widget_destroy(w);
  }
}

}  // namespace webview
