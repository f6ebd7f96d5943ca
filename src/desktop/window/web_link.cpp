#include "desktop/window/web_link.h"

#include <cstdlib>

#include "util/common/net.h"
#include "web/server/settings.h"

namespace desktop {

VisitLink LinksFor(const std::string& listen, const std::string& lan_ip) {
  std::string host = listen, port = "62026";
  if (size_t colon = listen.rfind(':'); colon != std::string::npos && listen.find(']', colon) == std::string::npos) {
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]")
    return {"http://localhost:" + port, "http://" + lan_ip + ":" + port};
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string one = "http://" + host + ":" + port;
  return {one, one};
}

VisitLink ServerLinks() {
  web::Settings s;
  // A value that does not parse stops the server with its own message; the
  // default address is the best guess until then.
  (void)web::ReadSettings(&s, [](const char* k) { return std::getenv(k); });
  return LinksFor(s.Web.APIHost, util::GetLocalIP());
}

}  // namespace desktop
