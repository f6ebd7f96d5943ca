/*
 * Runs a GTK window around one WebKit view and carries calls between its page and native
 * functions. A page call arrives as a script message, is checked and stored in calls_ under a
 * fresh id, and stays there until Return settles it or Destroy rejects it. Scripts going the other
 * way wait in queued_js_ while a document loads. Work from other threads enters through the
 * mutex-guarded JobQueue, which an idle source empties on the main loop; the remaining state has
 * no lock and belongs to the main thread.
 */
#include "desktop/webview/webview.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <random>

#include "core/base/log.h"

namespace webview {

// Shared between the view and the idle sources it schedules, so a source that
// fires after the view is gone finds an empty, closed queue.
struct JobQueue {
  // Guards the fields below. It is not recursive, so it must not be held while a job or the report
  // function runs, since either may call Dispatch.
  std::mutex mu;
  std::deque<std::function<void()>> jobs;
  // True while a Drain source is installed, which keeps Dispatch from adding a second one.
  bool scheduled = false;
  bool closed = false;
  // Where a job's escaped exception goes; cleared when the view goes.
  std::function<void(const std::string&)> report;
};

namespace {

constexpr const char* kChannel = "__zaru_bind";
// The address of every document SetHtml shows.
constexpr const char* kOwnUri = "about:blank";

// Builds 32 hex digits, each from the low four bits of one random_device draw.
std::string NewToken() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 32; ++i) t += hex[rd() & 15];
  return t;
}

// Rethrows the stored exception to learn its type, so a catch (...) block can still get the
// message of a std::exception.
std::string What(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Heap-allocated for each idle source. Its shared_ptr keeps the queue alive until GLib calls
// FreeDrain, even if the view has been deleted by then.
struct DrainCtx {
  std::shared_ptr<JobQueue> q;
};

gboolean Drain(gpointer data) {
  auto* d = static_cast<DrainCtx*>(data);
  auto& q = *d->q;
  size_t n;
  {
    std::lock_guard<std::mutex> l(q.mu);
    // With three jobs queued, n is 3; a fourth posted by the first job waits for the next pass.
    n = q.jobs.size();
  }
  // Run only what was queued when we started, so a steady stream of jobs
  // cannot starve input and drawing.
  for (size_t i = 0; i < n; ++i) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> l(q.mu);
      // Checked again before each job, because the previous one may have called Destroy, which
      // closes and empties the queue.
      if (q.closed || q.jobs.empty()) break;
      job = std::move(q.jobs.front());
      q.jobs.pop_front();
    }
    try {
      job();
    } catch (...) {
      std::string what = What(std::current_exception());
      std::function<void(const std::string&)> report;
      {
        // Copied out under the lock and called after its release, so reporting can use the queue
        // without deadlock.
        std::lock_guard<std::mutex> l(q.mu);
        report = q.report;
      }
      if (report) report(what);
      else base::DefaultLogger()->Error("window job failed", {{"error", what}});
    }
  }
  // The emptiness test and the clearing of scheduled share one lock. Otherwise a job posted
  // between them would see scheduled still true, add no source and never run.
  std::lock_guard<std::mutex> l(q.mu);
  if (!q.closed && !q.jobs.empty()) return G_SOURCE_CONTINUE;
  q.scheduled = false;
  return G_SOURCE_REMOVE;
}

void FreeDrain(gpointer data) { delete static_cast<DrainCtx*>(data); }

}  // namespace

bool InitDisplay() {
  // The static makes GTK initialise once; later calls return the first result, even if that was a
  // failure.
  static bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

WebView::WebView(bool debug) : debug_(debug), token_(NewToken()), jobs_(std::make_shared<JobQueue>()) {
  // Captures a bare this, which is why Destroy clears report under the lock.
  jobs_->report = [this](const std::string& what) { ReportError("window job", what); };
  // Ephemeral: nothing is written under the user's data or cache folders.
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  ucm_ = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm_,
                                       nullptr));
  g_object_unref(ctx);
  // Takes a reference of our own besides the container's, so view_ remains a valid object after
  // the window is destroyed and until the destructor releases it.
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
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebView::OnDecidePolicy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&WebView::OnContextMenu), this);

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
  // GTK gives a non-resizable window the size its content requests, so Fixed also sets a size
  // request below before falling through to the ordinary resize.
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
  // Name and token go through JSON dump, which quotes and escapes them into JavaScript literals. A
  // call such as pick(1,"a") posts the text ["pick",[1,"a"],token]; the reply comes back as JSON
  // text and is parsed in the page. The token lives in a closure variable, not on window.
  std::string js = "(function(){var n=" + nlohmann::json(name).dump() + ",t=" + nlohmann::json(token_).dump() +
                   ";window[n]=function(){var a=Array.prototype.slice.call(arguments);"
                   "return window.webkit.messageHandlers." + kChannel +
                   ".postMessage(JSON.stringify([n,a,t])).then(function(r){"
                   "return (r===undefined||r===null||r==='')?null:JSON.parse(r);});};})();";
  WebKitUserScript* us = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm_, us);
  webkit_user_script_unref(us);
  // A document that has finished loading is past its start, when the added script would have been
  // injected, so the script is run in it directly.
  if (ready_) EvalNow(js);
}

base::Error WebView::Bind(const std::string& name, BindFn fn) {
  if (name.empty()) return base::Error::New("empty name");
  if (!fn) return base::Error::New("no function");
  // A bound name stays bound for the view's lifetime; binding it again is an error and leaves the
  // first function in place.
  if (bindings_.count(name)) return base::Error::New("already bound");
  bindings_[name] = std::move(fn);
  AddBindingScript(name);
  return {};
}

void WebView::OnMessage(WebKitUserContentManager*, void* value, WebKitScriptMessageReply* reply, void* self_p) {
  auto* self = static_cast<WebView*>(self_p);
  // WebKit calls this from C code, which exceptions must not unwind through. The other signal
  // handlers that can throw catch for the same reason.
  try {
    self->HandleMessage(value, reply);
  } catch (...) {
    // The call may already sit in calls_; its reply is settled there.
    std::string what = What(std::current_exception());
    self->ReportError("bridge call", what);
  }
}

void WebView::HandleMessage(void* value, WebKitScriptMessageReply* reply) {
  auto* v = static_cast<JSCValue*>(value);
  gchar* raw = jsc_value_to_string(v);
  std::string text = raw ? raw : "";
  g_free(raw);
  // Parsing with exceptions off yields a discarded value for bad text, which fails the is_array
  // test and is answered as malformed.
  auto msg = nlohmann::json::parse(text, nullptr, false);
  if (!msg.is_array() || msg.size() != 3 || !msg[0].is_string() || !msg[1].is_array()) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return;
  }
  // Both tests must pass: the committed document is one of ours, and the message carries the token
  // that the binding script adds.
  if (!own_document_ || msg[2] != token_) {
    base::DefaultLogger()->Warn("bridge call refused: not from the program's page", {{"name", msg[0].get<std::string>()}});
    webkit_script_message_reply_return_error_message(reply, "refused: not the program's page");
    return;
  }
  auto it = bindings_.find(msg[0].get<std::string>());
  if (it == bindings_.end()) {
    webkit_script_message_reply_return_error_message(reply, "not bound");
    return;
  }
  std::string id = std::to_string(++next_call_);
  // Stored before the function runs, so it may call Return(id, ...) at once. The reply and context
  // are borrowed from the signal; the references taken here keep them usable until Return or
  // Destroy drops them.
  calls_[id] = Pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(v)))};
  // Copy: the function may rebind or destroy nothing, but keep it alive anyway.
  BindFn fn = it->second;
  try {
    fn(id, msg[1].dump());
  } catch (...) {
    std::string what = What(std::current_exception());
    ReportError(msg[0].get<std::string>(), what);
    // If the function had already returned a result before throwing, the id is gone from calls_
    // and this does nothing.
    Return(id, 1, what);
  }
}

void WebView::ReportError(const std::string& where, const std::string& what) {
  base::DefaultLogger()->Error("window callback failed", {{"where", where}, {"error", what}});
  // The dumped text doubles as a JavaScript string literal. Invalid UTF-8 is replaced, because the
  // default handler would throw in the middle of reporting an error.
  std::string text = nlohmann::json(where + ": " + what).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  EvalNow("window.showError ? window.showError(" + text + ") : console.error(" + text + ")");
}

bool WebView::AllowNavigation(const std::string& uri) {
  // SetHtml adds one to own_loads_ and each approved load takes one off. With the count at 0, a
  // page that navigates itself to about:blank is refused.
  if (uri == kOwnUri && own_loads_ > 0) {
    --own_loads_;
    return true;
  }
  // Jumps inside the shown document, and the empty frames it makes itself.
  if (StartsWith(uri, "about:blank#") || uri == "about:srcdoc") return true;
  return false;
}

int WebView::OnDecidePolicy(WebKitWebView*, void* decision_p, int type, void* self_p) {
  auto* self = static_cast<WebView*>(self_p);
  auto* decision = static_cast<WebKitPolicyDecision*>(decision_p);
  // Other decisions, such as those on responses, get FALSE and so WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  // Declared outside the try so that the catch block can name the address.
  std::string uri;
  try {
    WebKitNavigationAction* a =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = a ? webkit_navigation_action_get_request(a) : nullptr;
    const char* u = req ? webkit_uri_request_get_uri(req) : nullptr;
    uri = u ? u : "";
    // A request for a new window fails this test whatever its address, so it is refused and, where
    // the address qualifies, handed to foreign_.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->AllowNavigation(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    base::DefaultLogger()->Info("address kept out of the window", {{"uri", uri}});
    // Empty and about: addresses are only logged, as they mean nothing outside the window.
    if (self->foreign_ && !uri.empty() && !StartsWith(uri, "about:")) self->foreign_(uri);
  } catch (...) {
    webkit_policy_decision_ignore(decision);
    self->ReportError("navigation to " + uri, What(std::current_exception()));
  }
  return TRUE;
}

namespace {

// The menu entries the window offers, with the interface's own words.
struct MenuEntry {
  WebKitContextMenuAction action;
  const char* label;
};
constexpr MenuEntry kMenu[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, "复制"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "粘贴"},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "全选"},
};

}  // namespace

bool TrimContextMenu(WebKitContextMenu* menu, bool debug) {
  // Keep what WebKit offers for this spot (copy only with a selection,
  // paste only in a field), relabelled; drop the rest.
  std::vector<WebKitContextMenuAction> offered;
  // The offered actions are noted before remove_all discards the items they are read from.
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next)
    offered.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(l->data)));
  auto has = [&](WebKitContextMenuAction a) { return std::find(offered.begin(), offered.end(), a) != offered.end(); };
  webkit_context_menu_remove_all(menu);
  // The order of kMenu sets the order shown. Where WebKit offers copy but not paste, the result is
  // the single entry 复制.
  for (const auto& e : kMenu)
    if (has(e.action))
      webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action_with_label(e.action, e.label));
  if (debug && has(WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT))
    webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT));
  return webkit_context_menu_get_n_items(menu) > 0;
}

int WebView::OnContextMenu(WebKitWebView*, void* menu, void*, void*, void* self_p) {
  auto* self = static_cast<WebView*>(self_p);
  try {
    // The sense flips here: FALSE lets WebKit show the trimmed menu, TRUE suppresses it.
    return TrimContextMenu(static_cast<WebKitContextMenu*>(menu), self->debug_) ? FALSE : TRUE;
  } catch (...) {
    self->ReportError("context menu", What(std::current_exception()));
    return TRUE;
  }
}

void WebView::Return(const std::string& id, int status, const std::string& result) {
  auto it = calls_.find(id);
  if (it == calls_.end()) return;
  Pending p = it->second;
  // The entry leaves the map before the reply is sent, so each id is settled at most once. The
  // copy p now holds both references, released at the end.
  calls_.erase(it);
  if (status == 0) {
    // The page parses this string as JSON, so an empty result is sent as null.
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
  // Several posts before the loop turns share one source: the first installs it, the rest just
  // join the queue.
  if (jobs_->scheduled) return;
  jobs_->scheduled = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, Drain, new DrainCtx{jobs_}, FreeDrain);
}

void WebView::SetHtml(const std::string& html) {
  if (!view_ || !window_) return;
  // From here Eval queues its scripts until OnLoadChanged sees the new document finish. The load
  // is counted before it starts, so the policy check can recognise it.
  ready_ = false;
  ++own_loads_;
  webkit_web_view_load_html(view_, html.c_str(), nullptr);
}

void WebView::OnLoadChanged(WebKitWebView* view, int event, void* self_p) {
  auto* self = static_cast<WebView*>(self_p);
  try {
    if (event == WEBKIT_LOAD_COMMITTED) {
      const char* uri = webkit_web_view_get_uri(view);
      // Updated at commit, when the new document replaces the old one; HandleMessage relies on it
      // to refuse calls from other pages.
      self->own_document_ = uri && std::string(uri) == kOwnUri;
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    // A load cut short by a newer one also "finishes"; wait for the newer one.
    if (webkit_web_view_is_loading(view)) return;
    self->ready_ = true;
    // Taken into a local list and run in call order. The clear gives the moved-from vector a
    // definite empty state.
    auto queued = std::move(self->queued_js_);
    self->queued_js_.clear();
    for (auto& js : queued) self->EvalNow(js);
  } catch (...) {
    self->ReportError("page load", What(std::current_exception()));
  }
}

void WebView::Eval(const std::string& js) {
  if (!ready_) {
    queued_js_.push_back(js);
    return;
  }
  EvalNow(js);
}

void WebView::EvalNow(const std::string& js) {
  // view_ outlives the window, so window_ is what shows that the page is gone.
  if (!view_ || !window_) return;
  // No callback is passed, so the script's result and any error it throws are not reported here.
  webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void WebView::Run() {
  if (!window_) return;
  gtk_widget_show_all(window_);
  // Set just around gtk_main, so that Terminate and OnWindowDestroyed quit only a loop that is
  // running.
  running_ = true;
  gtk_main();
  running_ = false;
}

void WebView::Terminate() {
  // Posting makes this callable from any thread, with running_ read on the main one. Called before
  // Run, the job waits and ends the loop soon after it starts.
  Dispatch([this] {
    if (running_) gtk_main_quit();
  });
}

void WebView::OnWindowDestroyed(GtkWidget*, void* self_p) {
  auto* self = static_cast<WebView*>(self_p);
  // Nulling the pointer turns later SetTitle, SetSize, SetHtml and Run calls into no-ops. Pending
  // calls are kept until Destroy.
  self->window_ = nullptr;
  if (self->running_) gtk_main_quit();
}

void WebView::Destroy() {
  {
    std::lock_guard<std::mutex> l(jobs_->mu);
    // Closing first makes later Dispatch calls drop their jobs, and a Drain in progress stops
    // before its next one.
    jobs_->closed = true;
    jobs_->jobs.clear();
    jobs_->report = nullptr;
  }
  // Rejecting the open calls lets their promises settle and gives back the references taken in
  // HandleMessage.
  for (auto& [id, p] : calls_) {
    webkit_script_message_reply_return_error_message(p.reply, "window closed");
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.ctx);
  }
  calls_.clear();
  queued_js_.clear();
  if (window_) {
    GtkWidget* w = window_;
    // Cleared before the destroy call, which runs OnWindowDestroyed synchronously; that handler
    // also ends the main loop if Run is active.
    window_ = nullptr;
    gtk_widget_destroy(w);
  }
}

}  // namespace webview
