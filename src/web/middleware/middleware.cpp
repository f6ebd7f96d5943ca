/*
 * Wraps handlers in layers that each take the next handler and return a new one, passing results
 * along as values stored in the request. RequestID stores "request_id" and RealAddr stores
 * "client_ip"; Logger reads both through GetReqID and ClientIPX, so those two must be installed
 * outside it. Recoverer belongs inside Logger: it turns an exception into a status, and Logger
 * then sees a normal return and registers its record. The record is written from the response's
 * finish callback, not when the handler returns, because status and length are final only then.
 */
#include "web/middleware/middleware.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "web/middleware/vars.h"

namespace middleware {
namespace {

std::string RequestPrefix() {
  char host[256] = {0};
  // An empty host name is treated like a failed call, so the prefix never starts with a bare
  // slash.
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) std::snprintf(host, sizeof host, "localhost");
  static const char* kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char b[10];
  if (getrandom(b, sizeof b, 0) != sizeof b)
    for (auto& x : b) x = static_cast<unsigned char>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::string tail;
  // The alphabet has 62 characters, so the remainder is a valid index: byte 200 gives 200 % 62 =
  // 14, the letter O.
  for (unsigned char x : b) tail += kAlnum[x % 62];
  return std::string(host) + "/" + tail;
}

}  // namespace

http::Handler RequestID(http::Handler next) {
  // Prefix and counter are shared by every handler wrapped here, so generated ids do not repeat
  // within the process until the counter wraps.
  static const std::string prefix = RequestPrefix();
  static std::atomic<uint64_t> seq{0};
  return [next](http::Request& r, http::Response& w) {
    std::string id = r.Header("X-Request-Id");
    if (id.empty()) {
      char buf[32];
      // The counter is raised before it is read, so the first id ends in "-000001". Six digits are
      // a minimum width; the 32 bytes hold even the largest 64-bit value.
      std::snprintf(buf, sizeof buf, "-%06llu", static_cast<unsigned long long>(++seq));
      id = prefix + buf;
    }
    r.SetValue("request_id", id);
    next(r, w);
  };
}

std::string GetReqID(const http::Request& r) { return r.Value("request_id"); }

std::string CanonicalIP(const std::string& text) {
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return inet_ntop(AF_INET, buf, out, sizeof out) ? out : "";
  std::string t = text;
  if (auto pct = t.find('%'); pct != std::string::npos) t = t.substr(0, pct);  // zone
  if (inet_pton(AF_INET6, t.c_str(), buf) != 1) return "";
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The twelve bytes of the IPv4-mapped prefix are followed by the four bytes of the IPv4 address.
  if (std::equal(kMapped, kMapped + 12, buf)) return inet_ntop(AF_INET, buf + 12, out, sizeof out) ? out : "";
  return inet_ntop(AF_INET6, buf, out, sizeof out) ? out : "";
}

http::Handler RealAddr(http::Handler next) {
  return [next](http::Request& r, http::Response& w) {
    std::string ip = CanonicalIP(r.Raw().remote_addr);
    if (!ip.empty()) r.SetValue("client_ip", ip);
    next(r, w);
  };
}

std::string ClientIPX(const http::Request& r) { return r.Value("client_ip"); }

core::WebCaller PageCaller(const http::Request& r) { return {ClientIPX(r), r.Arrived()}; }

std::string StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

http::Middleware Logger(std::shared_ptr<base::Logger> logger) {
  return [logger](http::Handler next) -> http::Handler {
    return [logger, next](http::Request& r, http::Response& w) {
      auto start_wall = std::chrono::system_clock::now();
      // Latency is taken from the steady clock, so setting the system time during a request cannot
      // distort it; the wall clock only supplies the printed times.
      auto start = std::chrono::steady_clock::now();
      try {
        next(r, w);
      } catch (...) {
        // Logged by the recoverer's caller; the record still goes out.
        w.Discard(500);
        throw;
      }
      base::Json params = base::Json::object();
      for (const auto& [k, v] : r.Params()) params[k] = v;
      // Built after next has returned, so route and parameters stored during routing are included.
      // The callback gets this copy and does not touch the request again.
      base::Json req = {
          {"time", base::Rfc3339NanoLocal(start_wall)},
          {"method", r.Method()},
          {"host", r.Host()},
          {"path", r.Path()},
          {"query", r.RawQuery()},
          {"params", params},
          {"route", r.RoutePattern()},
          {"ip", ClientIPX(r)},
          {"referer", r.Header("Referer")},
          {"length", r.BodyLength()},
      };
      std::string id = GetReqID(r);
      // The callback keeps a plain pointer, so the response must still exist when its finish
      // callbacks run.
      http::Response* wp = &w;
      w.OnFinish([logger, req, id, start, wp] {
        auto end_wall = std::chrono::system_clock::now();
        auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        int status = wp->Status();
        base::Json res = {
            {"time", base::Rfc3339NanoLocal(end_wall)},
            {"latency", latency.count()},
            {"status", status},
            {"length", wp->Length()},
        };
        // A 404 is logged at Warn as "404: Not Found", a 503 at Error, and everything below 400 at
        // Info.
        base::Level level = status >= 500 ? base::Level::Error : status >= 400 ? base::Level::Warn : base::Level::Info;
        logger->Log(level, std::to_string(status) + ": " + StatusText(status),
                    {{"request", req}, {"response", res}, {"id", id}});
      });
    };
  };
}

http::Handler Recoverer(http::Handler next) {
  return [next](http::Request& r, http::Response& w) {
    std::string what;
    try {
      next(r, w);
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    std::fprintf(stderr, "panic: %s\n\n-> %s %s\n", what.c_str(), r.Method().c_str(), r.Path().c_str());
    std::fflush(stderr);
    if (r.Header("Connection") != "Upgrade") w.Discard(500);
  };
}

http::Handler Calls(const std::string& name, http::Handler h) {
  // Looked up once while wrapping, so a call costs one atomic add and no registry lock, and the
  // counter is listed at 0 before the first call. The pointer stays valid because counters are
  // never removed.
  auto* counter = &Counter(name + ".calls");
  return [counter, h](http::Request& r, http::Response& w) {
    // Counted before the handler runs, so a call that throws is included.
    counter->fetch_add(1);
    h(r, w);
  };
}

}  // namespace middleware
