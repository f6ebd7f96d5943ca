#pragma once
// Diagnostics under /debug: /debug/vars/ (JSON of the published variables:
// cmdline, memstats, the counters; each call counts in 0x439f99.calls),
// /debug/pprof/ (index, cmdline, heap, threads, profile, symbol, trace) and
// /debug/charts/ (live charts fed by server-sent events). Only clients on a
// loopback address are answered; others get 403.
#include "web/http/mux.h"

namespace diagnostics {

// The diagnostics handler; it sees the full path ("/debug/...").
http::Handler Mux();

}  // namespace diagnostics
