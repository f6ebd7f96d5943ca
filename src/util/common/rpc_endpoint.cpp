/*
 * Splits comma-separated server lists, checks host:port entries and tests whether a server accepts
 * a TCP connection. ProbeRpcServer parses its entry, resolves the host and tries the resolved
 * addresses in turn through connectWithin until one connects. An empty reason string means success
 * there; the callers outside get a base::Error.
 */
#include "util/common/rpc_endpoint.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace util {
namespace {

// Connects to one resolved address within `ms`; "" on success, else why not.
std::string connectWithin(const addrinfo* ai, int ms) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and poll can limit the wait to
  // ms.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return std::strerror(errno);
  std::string why;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      why = std::strerror(errno);
    } else {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, ms);
      // Being writable only says that the attempt has ended; SO_ERROR tells how, for instance
      // ECONNREFUSED for a closed port.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (n == 0) why = "no answer within " + std::to_string(ms / 1000) + " s";
      else if (n < 0) why = std::strerror(errno);
      else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) why = std::strerror(errno);
      else if (soerr) why = std::strerror(soerr);
    }
  }
  ::close(fd);
  return why;
}

}  // namespace

base::Error ParseRpcServer(const std::string& entry, std::string* host, int* port) {
  auto bad = [&](const std::string& why) {
    return base::Error::New("RPC server \"" + entry + "\": " + why + " (expected host:port)");
  };
  if (entry.empty()) return bad("empty entry");
  // The last colon starts the port, so "[::1]:50052" splits into "[::1]" and "50052".
  size_t colon = entry.rfind(':');
  if (colon == std::string::npos) return bad("no port");
  std::string h = entry.substr(0, colon), p = entry.substr(colon + 1);
  if (!h.empty() && h.front() == '[') {
    // Three characters are the least that leave something between the brackets, so "[]" fails
    // here.
    if (h.size() < 3 || h.back() != ']') return bad("unclosed IPv6 bracket");
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return bad("an IPv6 address needs brackets");
  }
  if (h.empty()) return bad("no host");
  for (char c : h)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_'))
      return bad("invalid character in host");
  // At most five digits keep atoi far from overflow; 99999 passes here and fails the range test.
  if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return bad("port is not a number");
  int n = std::atoi(p.c_str());
  // The last check before the outputs are written, so a rejected entry leaves *host and *port
  // unchanged.
  if (n < 1 || n > 65535) return bad("port out of range");
  *host = h;
  *port = n;
  return {};
}

base::Error ProbeRpcServer(const std::string& entry, std::chrono::milliseconds timeout) {
  std::string host;
  int port = 0;
  if (auto e = ParseRpcServer(entry, &host, &port)) return e;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res))
    return base::Error::New("RPC server \"" + entry + "\": cannot resolve host: " + ::gai_strerror(rc));
  std::string why = "no address";
  // Stops with why empty at the first success; otherwise why ends up holding the reason for the
  // last address tried.
  for (addrinfo* ai = res; ai; ai = ai->ai_next)
    if ((why = connectWithin(ai, int(timeout.count()))).empty()) break;
  ::freeaddrinfo(res);
  if (!why.empty()) return base::Error::New("RPC server \"" + entry + "\" does not answer: " + why);
  return {};
}

std::vector<std::string> SplitRpcServers(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // After a trailing comma start equals the size; that yields one empty piece, which is dropped,
  // and then the loop ends.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string s = text.substr(start, end - start);
    // For a blank piece the search gives npos and this erases everything; in the next line npos +
    // 1 wraps to 0, which is harmless on an empty string.
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t") + 1);
    if (!s.empty()) out.push_back(s);
    start = end + 1;
  }
  return out;
}

}  // namespace util
