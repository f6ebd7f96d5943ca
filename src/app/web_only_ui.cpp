/*
 * Runs the program without a window: Run starts the server on its own thread and then blocks
 * reading a pipe. A termination signal or the server's end writes one byte to that pipe, which
 * lets Run return. SetUp must come first, since it creates the pipe and installs the handlers.
 */
#include "app/web_only_ui.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace app {

namespace {

int g_wake[2] = {-1, -1};

// A handler may use only async-signal-safe calls, hence a bare write, and it restores errno for
// the code it interrupted.
extern "C" void OnTerminate(int) {
  int saved = errno;
  char c = 's';
  (void)!::write(g_wake[1], &c, 1);
  errno = saved;
}

}  // namespace

bool HeadlessRequested() {
  const char* v = std::getenv("ZARU_HEADLESS");
  return v && std::strcmp(v, "1") == 0;
}

WebOnlyUI::WebOnlyUI(std::shared_ptr<core::Storage> store, Serve serve)
    : store_(std::move(store)), serve_(std::move(serve)) {}

base::Error WebOnlyUI::SetUp() {
  if (g_wake[0] < 0 && ::pipe2(g_wake, O_CLOEXEC) != 0)
    return base::Error::New(std::string("pipe: ") + std::strerror(errno));
  struct sigaction sa {};
  sa.sa_handler = OnTerminate;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return {};
}

void WebOnlyUI::Run() {
  if (g_wake[0] < 0) return;

  // The server thread outlives Run: the process ends without waiting for it.
  if (serve_ && app_)
    std::thread([serve = serve_, app = app_, stopped = stopped_] {
      serve(*app);
      // Set before the byte is written, so the flag already holds when Run wakes.
      stopped->store(true);
      char c = 'q';
      (void)!::write(g_wake[1], &c, 1);
    }).detach();

  char c;
  while (::read(g_wake[0], &c, 1) < 0 && errno == EINTR) {
  }
}

void WebOnlyUI::Destroy() {
  if (store_) store_->Close();
}

}  // namespace app
