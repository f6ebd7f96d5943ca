#pragma once
// Whether a request comes from this machine, for the pages that touch the
// file system or show the process (settings, /debug). Both the peer address
// and the Host header must name this machine, so a foreign page whose name
// rebinds to 127.0.0.1 stays out; a client here that uses the machine's LAN
// address counts as local.
#include <string>
#include <string_view>

namespace http {
class Request;
}

namespace middleware {

// 127.0.0.0/8 and ::1 (IPv4-mapped addresses arrive reduced to IPv4).
bool IsLoopbackIP(std::string_view ip);

// A loopback address or an address of one of this machine's interfaces.
bool IsThisMachineIP(std::string_view ip);

// The Host header names this machine: localhost (or *.localhost), one of
// its addresses, or its host name; with or without a port.
bool IsLocalHost(std::string_view host);

// `origin` is this program's own: "http://" + a name of this machine (not a
// subdomain of localhost) + the port it listens on (`port`).
bool IsOwnOrigin(std::string_view origin, int port);

// The peer is this machine and the Host header (when sent) names it.
bool FromThisMachine(const http::Request& r);

}  // namespace middleware
