/*
 * Registers the program on the session bus and learns from that whether another instance already
 * owns the name. The owner runs on and answers activate signals with the function stored through
 * OnLaterLaunch; any other launch sends the signal and returns true.
 */
#include "desktop/window/single_instance.h"

#include <gio/gio.h>

#include <exception>
#include <string>

#include "core/base/log.h"

namespace desktop {
namespace {

constexpr const char* kAppId = "com.tessin.zaru";

std::function<void()>& LaterLaunch() {
  static std::function<void()> fn;
  return fn;
}

void OnActivate(GApplication*, gpointer) {
  base::DefaultLogger()->Info("another launch: bringing the window to the front");
  // An exception must not unwind through GLib's C signal code, so it ends here in the log.
  try {
    if (LaterLaunch()) LaterLaunch()();
  } catch (const std::exception& e) {
    base::DefaultLogger()->Error("bringing the window to the front failed", {{"error", std::string(e.what())}});
  }
}

}  // namespace

bool ForwardToRunningInstance() {
  // Lives as long as the process: it holds the name on the bus.
  static GApplication* app = nullptr;
  // Registration is tried once per process; further calls return false whatever the first one
  // found.
  if (app) return false;
  app = g_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(OnActivate), nullptr);
  GError* err = nullptr;
  if (!g_application_register(app, nullptr, &err)) {
    base::DefaultLogger()->Warn("no single-instance check on the session bus",
                                {{"error", std::string(err ? err->message : "unknown")}});
    if (err) g_error_free(err);
    return false;
  }
  if (!g_application_get_is_remote(app)) return false;
  g_application_activate(app);
  // The request goes out asynchronously: send it before the process ends.
  if (GDBusConnection* c = g_application_get_dbus_connection(app)) g_dbus_connection_flush_sync(c, nullptr, nullptr);
  return true;
}

void OnLaterLaunch(std::function<void()> fn) { LaterLaunch() = std::move(fn); }

}  // namespace desktop
