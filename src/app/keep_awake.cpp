/*
 * Asks the login manager for an idle lock and hands the caller a function that gives it up. The
 * request is one synchronous D-Bus call whose reply carries a file descriptor. That descriptor is
 * the lock, so neither the bus connection nor the reply has to outlive the call.
 */
#include "app/keep_awake.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <memory>

namespace app {

namespace {

constexpr int kCallTimeoutMs = 5000;

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

// Takes ownership of the error and frees it; null is allowed and gives a general message.
base::Error FromGError(GError* err) {
  std::string msg = err ? err->message : "unknown D-Bus failure";
  if (err) g_error_free(err);
  return base::Error::New(msg);
}

}  // namespace

base::Error AcquireIdleInhibitor(std::function<base::Error()>* release) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (!bus) return FromGError(err);
  std::unique_ptr<GDBusConnection, Unref> bus_ref(bus);

  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle", "ZaruAI", "Application is working", "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &err);
  if (!reply) return FromGError(err);
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  // The reply holds only an index into the descriptor list. g_unix_fd_list_get returns a
  // duplicate, so releasing the list next leaves this descriptor open.
  int fd = fds ? g_unix_fd_list_get(fds, index, &err) : -1;
  if (fds) g_object_unref(fds);
  if (fd < 0) return FromGError(err);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // children must not keep the lock alive
  *release = [fd]() -> base::Error {
    ::close(fd);
    return {};
  };
  return {};
}

}  // namespace app
