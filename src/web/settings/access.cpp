/*
 * Decides whether an address or a Host value means this machine. Host values are lowercased and
 * stripped of port and trailing dot, then compared as text with the localhost names, loopback
 * addresses and the system's own host name.
 */
#include "web/settings/access.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace settings_page {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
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

bool IsLocalHost(std::string_view host) {
  std::string h = Lower(host);
  // Brackets mark an IPv6 literal, whose own colons must not be taken for the port separator.
  if (!h.empty() && h.front() == '[') {
    auto end = h.find(']');
    if (end == std::string::npos) return false;
    return IsLoopbackIP(h.substr(1, end - 1));
  }
  if (auto colon = h.rfind(':'); colon != std::string::npos) h.resize(colon);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return false;
  if (h == "localhost" || EndsWith(h, ".localhost")) return true;
  if (IsLoopbackIP(h)) return true;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && h == Lower(name)) return true;
  return false;
}

}  // namespace settings_page
