#pragma once
// Middleware of the web interface, in the order Run installs them:
// RequestID, RealAddr (client address), Logger, Recoverer. And the helpers
// handlers use: ClientIPX (the page key of a client) and Calls (a counted
// handler).
#include <memory>
#include <string>

#include "base/log.h"
#include "eatx/mux.h"

namespace mw {

// The request id: the X-Request-Id header, else "<prefix>-<six-digit counter>".
eatx::Handler RequestID(eatx::Handler next);
std::string GetReqID(const eatx::Request& r);

// Stores the IP address of the connection's peer when it parses.
eatx::Handler RealAddr(eatx::Handler next);
// That address as text (IPv4 dotted, IPv6 canonical, IPv4-mapped reduced to
// IPv4); "" when none was stored.
std::string ClientIPX(const eatx::Request& r);
// Canonical text of an IP address, "" when `text` is not one.
std::string CanonicalIP(const std::string& text);

// One record per request into `logger` after the reply is complete:
// message "<status>: <reason>", level by status, groups "request" and
// "response", then "id".
eatx::Middleware Logger(std::shared_ptr<base::Logger> logger);

// A fault (exception) in a handler: what() on standard error, status 500
// with no body (not for upgrade requests); the server keeps serving.
eatx::Handler Recoverer(eatx::Handler next);

// Counts every call in "<name>.calls", then calls `h`.
eatx::Handler Calls(const std::string& name, eatx::Handler h);

// "Not Found" for 404 and so on; "" for unknown codes.
std::string StatusText(int code);

}  // namespace mw
