/*
 * Decides whether an address, a Host header or an Origin names the machine the process runs on.
 * The checks build on each other: IsLoopbackIP needs no system lookup, IsThisMachineIP adds the
 * interface addresses, and NamesThisMachine adds localhost and the host name for text that
 * SplitHost has taken apart. FromThisMachine joins both sides and refuses a request when either
 * the peer or a Host header that was sent points elsewhere. Interfaces and host name are asked for
 * anew by each check that gets that far, so a changed address counts at once.
 */
#include "web/middleware/local_access.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "web/http/request.h"
#include "web/middleware/middleware.h"

namespace middleware {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Splits "name", "name:port", "[v6]" or "[v6]:port"; false when malformed.
// `port` is -1 when none is given.
bool SplitHost(std::string_view text, std::string* name, int* port) {
  // Brackets decide where the port starts: "[::1]:8080" gives the name "::1" and the rest ":8080".
  // A bare "::1" is cut at its first colon, which leaves an empty name, so it is refused.
  std::string h = Lower(text);
  std::string rest;
  if (!h.empty() && h.front() == '[') {
    auto end = h.find(']');
    if (end == std::string::npos) return false;
    *name = h.substr(1, end - 1);
    rest = h.substr(end + 1);
  } else {
    auto colon = h.find(':');
    *name = h.substr(0, colon);
    if (colon != std::string::npos) rest = h.substr(colon);
  }
  *port = -1;
  if (!rest.empty()) {
    // The limit of 6 is the colon plus five digits, so stoi cannot overflow an int.
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6 || rest.find_first_not_of("0123456789", 1) != std::string::npos)
      return false;
    *port = std::stoi(rest.substr(1));
  }
  // "localhost." with the root dot is the same host, so one trailing dot goes before names are
  // compared.
  if (!name->empty() && name->back() == '.') name->pop_back();
  return !name->empty();
}

bool IsOwnHostName(const std::string& name) {
  char host[256] = {};
  return gethostname(host, sizeof host - 1) == 0 && name == Lower(host);
}

// A name of this machine; `subdomains` admits *.localhost.
bool NamesThisMachine(const std::string& name, bool subdomains) {
  if (name == "localhost" || (subdomains && EndsWith(name, ".localhost"))) return true;
  return IsThisMachineIP(name) || IsOwnHostName(name);
}

}  // namespace

bool IsLoopbackIP(std::string_view ip) {
  std::string s(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool IsThisMachineIP(std::string_view ip) {
  if (IsLoopbackIP(ip)) return true;
  // Both sides are compared in canonical form, so "FE80::1" matches an interface listed as
  // "fe80::1".
  std::string want = CanonicalIP(std::string(ip));
  if (want.empty()) return false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    // getifaddrs leaves ifa_addr null for an interface without an address.
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    else if (a->ifa_addr->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    else
      continue;
    found = CanonicalIP(text) == want;
  }
  freeifaddrs(list);
  return found;
}

bool IsLocalHost(std::string_view host) {
  std::string name;
  int port = 0;
  return SplitHost(host, &name, &port) && NamesThisMachine(name, true);
}

bool IsOwnOrigin(std::string_view origin, int port) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() <= kScheme.size() || Lower(origin.substr(0, kScheme.size())) != kScheme) return false;
  std::string_view rest = origin.substr(kScheme.size());
  if (rest.find_first_of("/?#@") != std::string_view::npos) return false;
  std::string name;
  int given = 0;
  if (!SplitHost(rest, &name, &given)) return false;
  if (given < 0) given = 80;
  return given == port && NamesThisMachine(name, false);
}

bool FromThisMachine(const http::Request& r) {
  std::string ip = ClientIPX(r);
  // Covers requests for which no client address was stored; the raw peer address is then reduced
  // the same way.
  if (ip.empty()) ip = CanonicalIP(r.Raw().remote_addr);
  if (!IsThisMachineIP(ip)) return false;
  std::string host = r.Host();
  return host.empty() || IsLocalHost(host);
}

}  // namespace middleware
