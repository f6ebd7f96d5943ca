#pragma once
// Middleware of the web interface, in the order Run installs them:
// RequestID, RealAddr (client address), Logger, Recoverer. And the helpers
// handlers use: ClientIPX (the page key of a client) and Calls (a counted
// handler).
#include <memory>
#include <string>

#include "core/base/log.h"
#include "core/interfaces/app.h"
#include "web/http/mux.h"

namespace middleware {

// The request id: the X-Request-Id header, else "<prefix>-<six-digit counter>".
http::Handler RequestID(http::Handler next);
std::string GetReqID(const http::Request& r);

// Stores the IP address of the connection's peer when it parses.
http::Handler RealAddr(http::Handler next);
// That address as text (IPv4 dotted, IPv6 canonical, IPv4-mapped reduced to
// IPv4); "" when none was stored.
std::string ClientIPX(const http::Request& r);
// The page caller of a request: its client's address, asked when it arrived.
core::WebCaller PageCaller(const http::Request& r);
// Canonical text of an IP address, "" when `text` is not one.
std::string CanonicalIP(const std::string& text);

// One record per request into `logger` after the reply is complete:
// message "<status>: <reason>", level by status, groups "request" and
// "response", then "id".
http::Middleware Logger(std::shared_ptr<base::Logger> logger);

// A fault (exception) in a handler: what() on standard error, status 500
// with no body (not for upgrade requests); the server keeps serving.
http::Handler Recoverer(http::Handler next);

// Counts every call in "<name>.calls", then calls `h`.
http::Handler Calls(const std::string& name, http::Handler h);

// "Not Found" for 404 and so on; "" for unknown codes.
std::string StatusText(int code);

}  // namespace middleware
