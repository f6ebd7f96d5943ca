#pragma once
// The web interface's addresses as the desktop shows and opens them, worked
// out from the address the server listens on (APP_WEB_API_HOST).
#include <string>

namespace desktop {

struct VisitLink {
  std::string A;  // this machine: "http://localhost:<port>"
  std::string B;  // the local network: "http://<LAN address>:<port>"
};

// `listen` is "host:port" ("[v6]:port" too). A wildcard or empty host is
// reached as localhost here and as `lan_ip` from the network; a named host
// is the one address for both.
VisitLink LinksFor(const std::string& listen, const std::string& lan_ip);

// LinksFor the server's configured address and this machine's LAN address.
VisitLink ServerLinks();

}  // namespace desktop
