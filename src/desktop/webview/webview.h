#pragma once
// A small window holding one WebKitGTK web view, with named native functions
// that the page calls as promise-returning window functions.
//
// Threads: every operation except Dispatch must run on the thread that runs
// the GTK main loop (the process's main thread). Dispatch may be called from
// any thread; jobs run on the main loop in the order they were posted, always
// later (never inline), also when posted from the main thread.
#include <functional>
#include <memory>
#include <mutex>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/base/error.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;
typedef struct _WebKitContextMenu WebKitContextMenu;

namespace webview {

// Initialises GTK on the calling thread; false when no display can be opened.
// Safe to call more than once.
bool InitDisplay();

// Cuts a context menu down to copy, paste and select all, where WebKit
// offered them, labelled in the interface's language (plus the inspector with
// `debug`). False when nothing is left: show no menu.
bool TrimContextMenu(WebKitContextMenu* menu, bool debug);

enum class Hint { None = 0, Min = 1, Max = 2, Fixed = 3 };

class WebView {
 public:
  // Called on the main thread with the call's id and its arguments as a JSON
  // array text. The page's promise stays pending until Return(id, ...).
  using BindFn = std::function<void(const std::string& id, const std::string& args)>;

  // Creates the (not yet shown) window. `debug` turns on the developer tools.
  // InitDisplay must have succeeded. Website data is kept in memory only.
  explicit WebView(bool debug);
  ~WebView();  // Destroy()
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  void SetTitle(const std::string& title);
  void SetSize(int width, int height, Hint hint);

  // Installs window[name] in every document loaded from now on (and in the
  // current one). Fails for an empty or already bound name.
  base::Error Bind(const std::string& name, BindFn fn);
  // Completes the call `id`: status 0 resolves the promise with the JSON
  // `result` (empty means null); any other status rejects it with `result` as
  // the message. Unknown ids are ignored.
  void Return(const std::string& id, int status, const std::string& result);

  void Dispatch(std::function<void()> job);

  // Receives every address the window refused to load (link, script, form,
  // new window, context menu). Main thread.
  using ForeignFn = std::function<void(const std::string& uri)>;
  void OnForeignAddress(ForeignFn fn) { foreign_ = std::move(fn); }

  // Logs a failure that a callback caught and shows it in the page (through
  // its showError when it has one).
  void ReportError(const std::string& where, const std::string& what);

  // Replaces the document; scripts evaluated before it has loaded wait for it.
  void SetHtml(const std::string& html);
  // Evaluates `js` in the shown document, or queues it until the document
  // being loaded is ready. Statements run in call order.
  void Eval(const std::string& js);

  // Shows the window and runs the main loop until the window is closed or
  // Terminate() is called.
  void Run();
  void Terminate();
  // Destroys the window and drops pending jobs and calls. Idempotent.
  void Destroy();

  // The GtkWindow (null after Destroy).
  GtkWidget* Window() const { return window_; }

 private:
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* ctx;
  };
  static void OnMessage(WebKitUserContentManager*, void* value, WebKitScriptMessageReply* reply, void* self);
  void HandleMessage(void* value, WebKitScriptMessageReply* reply);
  static void OnLoadChanged(WebKitWebView*, int event, void* self);
  static int OnDecidePolicy(WebKitWebView*, void* decision, int type, void* self);
  static int OnContextMenu(WebKitWebView*, void* menu, void* event, void* hit, void* self);
  bool AllowNavigation(const std::string& uri);
  static void OnWindowDestroyed(GtkWidget*, void* self);
  static int DrainJobs(void* self);
  void EvalNow(const std::string& js);
  void AddBindingScript(const std::string& name);

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  bool running_ = false;
  bool debug_ = false;
  // Handed to the binding script only; a call without it did not come from
  // one of our documents.
  std::string token_;
  unsigned own_loads_ = 0;  // SetHtml loads not yet seen by the policy check
  bool own_document_ = true;
  ForeignFn foreign_;

  std::map<std::string, BindFn> bindings_;
  std::map<std::string, Pending> calls_;
  unsigned long next_call_ = 0;

  bool ready_ = true;  // the shown document has finished loading
  std::vector<std::string> queued_js_;

  std::shared_ptr<struct JobQueue> jobs_;
};

}  // namespace webview
