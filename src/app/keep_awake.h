#pragma once
// Keeps the machine from idling into sleep while the program runs: an "idle"
// inhibitor lock from the login manager (org.freedesktop.login1 on the system
// bus). The lock lasts as long as its file descriptor stays open.
#include <functional>

#include "core/base/error.h"

namespace app {

// On success `release` closes the inhibitor's descriptor (call it once).
// Fails when there is no system bus or the login manager refuses; bounded by a
// D-Bus call time-out of a few seconds.
base::Error AcquireIdleInhibitor(std::function<base::Error()>* release);

}  // namespace app
