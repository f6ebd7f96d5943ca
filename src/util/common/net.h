#pragma once
// The machine's LAN address, for showing where the web interface listens.
#include <string>

namespace util {

// The local IPv4 address the system would use to reach the outside (a UDP
// socket is connected, nothing is sent); else the first non-loopback IPv4
// interface address; else "127.0.0.1". Never fails.
std::string GetLocalIP();

}  // namespace util
