// The idle inhibitor against a stand-in login manager on a private bus (the
// real one cannot run here).
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/keep_awake.h"
#include "child.h"
#include "core/store/db.h"
#include "testkit/testkit.h"

namespace apptest {
namespace {

// The "h" result is a handle: D-Bus passes the descriptors beside the message, and the handle is
// an index into that list.
const char* kIntrospection = R"(<node><interface name="org.freedesktop.login1.Manager">
  <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="h" direction="out"/></method></interface></node>)";

// A private bus daemon with a service owning org.freedesktop.login1 whose
// Inhibit hands out the write end of a pipe; the read end sees end-of-file
// once every copy of the lock is closed.
class FakeLogin1 {
 public:
  // Returns once Serve has either got the bus name or failed, or after 30 s. Nothing is thrown on
  // failure, so a test has to check ready() first.
  explicit FakeLogin1(const std::filesystem::path& dir) {
    address_ = "unix:path=" + (dir / "bus").string();
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address_}, std::vector<std::string>{}, dir);
    // Up to 10 s (500 times 20 ms) for the daemon to create its socket; connecting earlier would
    // fail.
    for (int i = 0; i < 500 && !std::filesystem::exists(dir / "bus"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] { Serve(); });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return owned_ || failed_; });
  }
  ~FakeLogin1() {
    // The quit is queued on the loop's own context instead of being called from here. A direct
    // g_main_loop_quit that came before g_main_loop_run would be lost, and the join below would
    // then hang.
    g_main_context_invoke(ctx_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    // Serve uses the loop and the context until it returns, and OnCall writes read_end_ on that
    // thread, so the join has to come before the clean-up.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    if (read_end_ >= 0) close(read_end_);
  }
  bool ready() {
    std::lock_guard lk(mu_);
    return owned_;
  }
  const std::string& address() const { return address_; }
  std::vector<std::string> args() {
    std::lock_guard lk(mu_);
    return args_;
  }
  // True when the lock handed out has been closed by its holder.
  bool Released(int wait_ms = 0) {
    // The descriptor is copied under the lock but polled outside it, so a long wait does not block
    // OnCall or args().
    int fd;
    {
      std::lock_guard lk(mu_);
      fd = read_end_;
    }
    // No Inhibit call has been answered yet, so there is no lock that could have been released.
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    // While a write end is open, poll times out and returns 0, because nothing is written to the
    // pipe. When the last copy closes, it reports the hang-up at once.
    return poll(&p, 1, wait_ms) == 1 && (p.revents & (POLLHUP | POLLIN));
  }

 private:
  // Body of thread_. The context becomes the thread default before the object is registered,
  // because GDBus delivers method calls to the context that was the default at registration.
  // OnCall therefore runs on this thread, inside g_main_loop_run.
  void Serve() {
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* info = conn ? g_dbus_node_info_new_for_xml(kIntrospection, &err) : nullptr;
    if (info) {
      static const GDBusInterfaceVTable vtable = {&FakeLogin1::OnCall, nullptr, nullptr, {}};
      g_dbus_connection_register_object(conn, "/org/freedesktop/login1", info->interfaces[0], &vtable, this, nullptr,
                                        &err);
      // The object is registered before the name is requested, so a client that finds the name
      // also finds Inhibit behind it.
      GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
      std::lock_guard lk(mu_);
      (r ? owned_ : failed_) = true;
      if (r) g_variant_unref(r);
    } else {
      std::lock_guard lk(mu_);
      failed_ = true;
    }
    cv_.notify_all();
    if (err) g_error_free(err);
    // Runs after a failure too, so that the quit from the destructor has a loop to end. A call
    // that arrives between the notify above and this line waits in the context's queue.
    g_main_loop_run(loop_);
    if (info) g_dbus_node_info_unref(info);
    if (conn) g_object_unref(conn);
    g_main_context_pop_thread_default(ctx_);
  }

  // Answers Inhibit. GDBus checks each call against the registered interface first, so the method
  // name needs no test here and params holds four strings.
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                     GDBusMethodInvocation* inv, gpointer self_p) {
    auto* self = static_cast<FakeLogin1*>(self_p);
    const gchar *what, *who, *why, *mode;
    // "&s" lends pointers into params without copying; args_ makes its own strings from them
    // before this returns.
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    int p[2];
    if (pipe(p) != 0) return g_dbus_method_invocation_return_dbus_error(inv, "org.test.Error", "pipe");
    GUnixFDList* fds = g_unix_fd_list_new();
    g_unix_fd_list_append(fds, p[1], nullptr);  // keeps its own copy
    // If this process kept its write end open, Released could not see the client close the lock.
    close(p[1]);
    {
      std::lock_guard lk(self->mu_);
      self->args_ = {what, who, why, mode};
      self->read_end_ = p[0];
    }
    // The 0 is the index of the lock in fds, its first and only entry. The call consumes inv but
    // not fds, hence the unref after it.
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), fds);
    g_object_unref(fds);
  }

  std::string address_;
  std::unique_ptr<Child> daemon_;
  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
  // Guards owned_, failed_, args_ and read_end_, which the Serve thread writes and the test thread
  // reads.
  std::mutex mu_;
  std::condition_variable cv_;
  bool owned_ = false, failed_ = false;
  std::vector<std::string> args_;
  int read_end_ = -1;
};

TEST(KeepAwake, HoldsAnIdleInhibitorUntilReleased) {
  testkit::TempDir t;
  FakeLogin1 login(t.path());
  ASSERT_TRUE(login.ready());
  // Set once the fake owns its name, so the lookup made by the code under test finds a login
  // manager that is ready to answer.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", login.address().c_str(), 1);

  std::function<base::Error()> release;
  base::Error e = app::AcquireIdleInhibitor(&release);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(login.args(), (std::vector<std::string>{"idle", "ZaruAI", "Application is working", "block"}));
  EXPECT_FALSE(login.Released());
  EXPECT_FALSE(release());
  // Waits up to 10 s, but poll returns as soon as the last copy of the lock is gone.
  EXPECT_TRUE(login.Released(10000));
}

TEST(KeepAwake, TheApplicationReleasesItAtShutdown) {
  testkit::TempDir t;
  FakeLogin1 login(t.path());
  ASSERT_TRUE(login.ready());
  setenv("DBUS_SYSTEM_BUS_ADDRESS", login.address().c_str(), 1);
  std::unique_ptr<store::DB> db;
  ASSERT_FALSE(store::NewDB((t / "config.toml").string(), &db));
  std::unique_ptr<app::App> a;
  ASSERT_FALSE(app::App::NewApp(false, std::move(db), 3, t.str(), &a));
  ASSERT_FALSE(a->SetUp());
  ASSERT_FALSE(a->Run());  // no interface: returns at once, holding the lock
  EXPECT_FALSE(login.Released());
  // The application object is still alive at the next check, so it is Close and not the destructor
  // that must give up the lock.
  a->Close();
  EXPECT_TRUE(login.Released(10000));
}

TEST(KeepAwake, WithoutALoginManagerItFails) {
  testkit::TempDir t;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (t / "none").string()).c_str(), 1);
  std::function<base::Error()> release;
  EXPECT_TRUE(app::AcquireIdleInhibitor(&release));
  // On failure the callback stays empty, so a caller can tell from it that there is nothing to
  // release.
  EXPECT_FALSE(release);
}

}  // namespace
}  // namespace apptest
