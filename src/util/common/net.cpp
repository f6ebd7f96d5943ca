/*
 * Finds an IPv4 address of this machine by trying sources in order: the route the kernel picks
 * towards an outside address, then the interface list, then a loopback constant. Each helper
 * returns an empty string on failure, which is what moves GetLocalIP on to the next source.
 */
#include "util/common/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace util {
namespace {
// Any routable address works: connect() on UDP only picks a route.
constexpr const char* kProbeAddress = "8.8.8.8";

std::string FromRoute() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  inet_pton(AF_INET, kProbeAddress, &dst.sin_addr);
  std::string out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Connecting gives the datagram socket the source address of the chosen route, which getsockname
  // reads back. Without a route connect fails and out stays empty.
  if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) out = buf;
  }
  close(fd);
  return out;
}

std::string FromInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* a = list; a && out.empty(); a = a->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!a->ifa_addr) continue;
    in_addr v4{};
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      // A mapped address ::ffff:a.b.c.d keeps the IPv4 part in its last four bytes, already in
      // network order.
      std::memcpy(&v4, v6.s6_addr + 12, 4);
    } else {
      continue;
    }
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &v4, buf, sizeof buf)) out = buf;
  }
  freeifaddrs(list);
  return out;
}
}  // namespace

std::string GetLocalIP() {
  if (auto ip = FromRoute(); !ip.empty()) return ip;
  if (auto ip = FromInterfaces(); !ip.empty()) return ip;
  return "127.0.0.1";
}

}  // namespace util
