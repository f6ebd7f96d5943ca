#pragma once
// One desktop window per user session: the first launch owns the
// application name on the session bus; a later launch asks it to bring its
// window to the front and ends. Without a session bus every launch runs on,
// and the store's lock decides as before.
#include <functional>

namespace desktop {

// Main thread, after the display is open and before the store is opened.
// True when a running instance took the request: this process should end.
bool ForwardToRunningInstance();

// Main thread: what the owning instance does when a later launch asks
// (replaces the previous function; empty: nothing).
void OnLaterLaunch(std::function<void()> fn);

}  // namespace desktop
