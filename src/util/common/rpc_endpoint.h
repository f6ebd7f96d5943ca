#pragma once
// "host:port" entries naming llama.cpp RPC servers: parsing, and whether one
// answers a TCP connection.
#include <chrono>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace util {

// Splits "host:port"; host is a name, an IPv4 address or "[IPv6]", port 1..65535.
base::Error ParseRpcServer(const std::string& entry, std::string* host, int* port);
// Parses `entry` and opens (then closes) a TCP connection to it within `timeout`.
// The error names the entry.
base::Error ProbeRpcServer(const std::string& entry, std::chrono::milliseconds timeout);
// "a, b,,c" -> {"a", "b", "c"}.
std::vector<std::string> SplitRpcServers(const std::string& text);

}  // namespace util
