#pragma once
// A tree router in the manner of chi: routes per method on path patterns,
// sub-routers mounted at a prefix, middleware per mux, a not-found and a
// method-not-allowed handler that sub-routers inherit from their parent.
//
// Patterns: "/a/b" (exact), "/a/{id}" (one segment into Param("id")),
// "/a/*" (any rest, possibly empty, into Param("*")). When several patterns
// match, static segments beat parameters, which beat the wildcard. A path
// that matches only with other methods gets 405, an Allow header naming them,
// and an empty body. Register everything before serving; ServeHTTP is then
// safe from any number of threads.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/http/request.h"
#include "web/http/response.h"

namespace http {

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

class Mux {
 public:
  Mux() = default;
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Appends middleware; it wraps everything this mux serves (its routes,
  // mounts, not-found and 405 replies).
  void Use(Middleware m);
  // `method` "*" registers for every method.
  void Method(const std::string& method, const std::string& pattern, Handler h);
  void Get(const std::string& pattern, Handler h) { Method("GET", pattern, std::move(h)); }
  void Post(const std::string& pattern, Handler h) { Method("POST", pattern, std::move(h)); }
  void Put(const std::string& pattern, Handler h) { Method("PUT", pattern, std::move(h)); }
  void Patch(const std::string& pattern, Handler h) { Method("PATCH", pattern, std::move(h)); }
  void Delete(const std::string& pattern, Handler h) { Method("DELETE", pattern, std::move(h)); }
  // Serves `prefix`, `prefix/` and `prefix/*` through `sub`, which sees the
  // path without the prefix. Mounting twice on one prefix throws.
  void Mount(const std::string& prefix, std::shared_ptr<Mux> sub);
  // Serves `prefix` and everything below it with a plain handler, for every
  // method; the handler sees the full path in Request::Path().
  void MountHandler(const std::string& prefix, Handler h, std::vector<std::string> methods_to_list = {});
  void NotFound(Handler h) { not_found_ = std::move(h); }
  void MethodNotAllowed(Handler h) { not_allowed_ = std::move(h); }

  void ServeHTTP(Request& r, Response& w);

  // Every route in registration order with its full pattern; mounted muxes
  // are walked into. Methods of "*" routes are listed as `methods_to_list`.
  void Walk(const std::function<void(const std::string& method, const std::string& pattern)>& fn,
            const std::string& prefix = "") const;

 private:
  struct Segment {
    enum Kind { kStatic = 3, kParam = 2, kRest = 1 } kind;
    std::string text;
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segs;
    std::map<std::string, Handler> handlers;  // by method; "*" for any
    std::vector<std::string> order;           // registration order of methods
    std::shared_ptr<Mux> sub;                 // set for Mount
    std::vector<std::string> list_methods;    // what Walk shows for "*"
  };

  Route& RouteFor(const std::string& pattern);
  void Dispatch(Request& r, Response& w);
  Handler NotFoundHandler() const;
  Handler NotAllowedHandler() const;

  std::vector<Middleware> middlewares_;
  std::vector<std::unique_ptr<Route>> routes_;
  Handler not_found_, not_allowed_;
  const Mux* parent_ = nullptr;
  std::once_flag chain_once_;
  Handler chain_;
};

// "" becomes "/"; a path without a leading "/" gets one.
std::string NormalisePath(const std::string& path);

}  // namespace http
