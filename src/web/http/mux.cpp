/*
 * Matches a request's path, segment by segment, against the registered routes and runs the most
 * specific one that serves the method. Registration fills routes_; the first ServeHTTP freezes the
 * middleware into chain_, whose innermost step is Dispatch. A mount is a set of catch-all routes
 * whose handler rewrites routing_path and calls the sub-router's ServeHTTP, so nested muxes repeat
 * the same steps. Parameters and the pattern collect on the Request on the way down, while the 404
 * and 405 handlers are looked up through parent_.
 */
#include "web/http/mux.h"

#include <algorithm>
#include <stdexcept>

namespace http {
namespace {

// Empty segments count: "/a/b/" gives "a", "b" and "", and "/" gives a single "", so a trailing
// slash makes a different path.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> out;
  size_t i = path.empty() || path[0] != '/' ? 0 : 1;
  for (;;) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) {
      out.push_back(path.substr(i));
      return out;
    }
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
}

void DefaultNotFound(Request&, Response& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetStatus(404);
  w.Write("404 page not found\n");
}

void DefaultNotAllowed(Request&, Response& w) { w.SetStatus(405); }

}  // namespace

std::string NormalisePath(const std::string& path) {
  if (path.empty()) return "/";
  if (path[0] != '/') return "/" + path;
  return path;
}

void Mux::Use(Middleware m) { middlewares_.push_back(std::move(m)); }

// Routes are told apart by pattern text alone. Each sits in its own allocation, so the reference
// stays valid as routes_ grows.
Mux::Route& Mux::RouteFor(const std::string& pattern) {
  for (auto& r : routes_)
    if (r->pattern == pattern) return *r;
  auto r = std::make_unique<Route>();
  r->pattern = pattern;
  auto parts = SplitPath(pattern);
  for (size_t i = 0; i < parts.size(); i++) {
    const auto& p = parts[i];
    if (p == "*") {
      if (i + 1 != parts.size()) throw std::invalid_argument("eatx: '*' must end the pattern " + pattern);
      r->segs.push_back({Segment::kRest, ""});
    } else if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      r->segs.push_back({Segment::kParam, p.substr(1, p.size() - 2)});
    } else {
      r->segs.push_back({Segment::kStatic, p});
    }
  }
  routes_.push_back(std::move(r));
  return *routes_.back();
}

// A second registration for the same method and pattern replaces the handler but keeps its place
// in the order.
void Mux::Method(const std::string& method, const std::string& pattern, Handler h) {
  auto& r = RouteFor(NormalisePath(pattern));
  if (!r.handlers.count(method)) r.order.push_back(method);
  r.handlers[method] = std::move(h);
}

void Mux::Mount(const std::string& prefix, std::shared_ptr<Mux> sub) {
  std::string p = NormalisePath(prefix);
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string base = p == "/" ? "" : p;
  for (auto& r : routes_)
    if (r->pattern == base + "/*") throw std::logic_error("eatx: a handler is already mounted at " + p);
  // A plain pointer, so this mux must outlive any serving through sub. A mux mounted in two places
  // inherits from the last.
  sub->parent_ = this;
  Mux* target = sub.get();
  // A bare "/api" has no segment for the wildcard to take, so it needs a route of its own.
  for (const std::string& pat : {base.empty() ? std::string("/") : base, base + "/", base + "/*"}) {
    bool rest = pat == base + "/*";
    Handler h = [target, rest](Request& r, Response& w) {
      // Under "/api", a request for "/api/users/7" arrives with "users/7" in "*" and goes on as
      // "/users/7".
      r.routing_path = rest ? "/" + r.Param("*") : "/";
      if (rest) r.DropParam("*");  // the sub-router's own wildcard, if any, replaces it
      target->ServeHTTP(r, w);
    };
    auto& r = RouteFor(pat);
    if (!r.handlers.count("*")) r.order.push_back("*");
    r.handlers["*"] = h;
    // The handlers hold only a raw pointer; this keeps the sub-router alive and tells Walk where
    // to descend.
    if (rest) r.sub = sub;
  }
}

void Mux::MountHandler(const std::string& prefix, Handler h, std::vector<std::string> methods_to_list) {
  std::string p = NormalisePath(prefix);
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  for (const std::string& pat : {p, p + "/", p + "/*"}) {
    auto& r = RouteFor(pat);
    if (!r.handlers.count("*")) r.order.push_back("*");
    r.handlers["*"] = h;
    if (pat == p + "/*") r.list_methods = methods_to_list;
  }
}

Handler Mux::NotFoundHandler() const {
  for (const Mux* m = this; m; m = m->parent_)
    if (m->not_found_) return m->not_found_;
  return DefaultNotFound;
}

Handler Mux::NotAllowedHandler() const {
  for (const Mux* m = this; m; m = m->parent_)
    if (m->not_allowed_) return m->not_allowed_;
  return DefaultNotAllowed;
}

void Mux::ServeHTTP(Request& r, Response& w) {
  std::call_once(chain_once_, [this] {
    Handler h = [this](Request& r, Response& w) { Dispatch(r, w); };
    // Wrapped from the last to the first, so the middleware added first runs outermost. Anything
    // added after the first request is left out.
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(h);
    chain_ = h;
  });
  chain_(r, w);
}

void Mux::Dispatch(Request& r, Response& w) {
  const auto path = SplitPath(NormalisePath(r.routing_path));
  const Route* best = nullptr;
  const Handler* best_h = nullptr;
  std::vector<int> best_rank;
  Params best_params;
  std::vector<std::string> allowed;
  const std::string& method = r.Method();

  for (const auto& route : routes_) {
    Params params;
    std::vector<int> rank;
    bool ok = true;
    size_t i = 0;
    for (; i < route->segs.size() && ok; i++) {
      const auto& s = route->segs[i];
      if (s.kind == Segment::kRest) {
        std::string rest;
        for (size_t k = i; k < path.size(); k++) rest += (k > i ? "/" : "") + path[k];
        ok = i < path.size();
        params.emplace_back("*", rest);
        rank.push_back(s.kind);
        i = path.size();
        break;
      }
      if (i >= path.size()) ok = false;
      else if (s.kind == Segment::kStatic) ok = s.text == path[i];
      else if (s.kind == Segment::kParam) {
        // An empty segment is no value: "/a/" does not match "/a/{id}".
        ok = !path[i].empty();
        params.emplace_back(s.text, path[i]);
      }
      rank.push_back(s.kind);
    }
    if (!ok || i != path.size()) continue;
    const Handler* h = nullptr;
    for (const char* m : {method.c_str(), "*"}) {
      auto it = route->handlers.find(m);
      if (it != route->handlers.end()) {
        h = &it->second;
        break;
      }
    }
    if (!h && method == "HEAD") {
      auto it = route->handlers.find("GET");
      if (it != route->handlers.end()) h = &it->second;
    }
    if (!h) {
      // The path fits but the method does not. The search goes on, since a less specific route may
      // still serve the method; 405 is for when none does.
      for (const auto& m : route->order)
        if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
      continue;
    }
    // Compared from the left, so for "/a/b" the pattern "/a/{x}" (3, 2) beats "/{x}/b" (2, 3). On
    // a tie the route registered first stays.
    if (!best || rank > best_rank) {
      best = route.get();
      best_h = h;
      best_rank = rank;
      best_params = std::move(params);
    }
  }
  if (best) {
    // Must come before the call: a mount's handler reads "*" from the request.
    for (auto& [k, v] : best_params) r.AddParam(k, v);
    r.AppendPattern(best->pattern);
    (*best_h)(r, w);
    return;
  }
  if (!allowed.empty()) {
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.SetHeader("Allow", allow);
    NotAllowedHandler()(r, w);
    return;
  }
  NotFoundHandler()(r, w);
}

void Mux::Walk(const std::function<void(const std::string&, const std::string&)>& fn,
               const std::string& prefix) const {
  for (const auto& route : routes_) {
    std::string full = prefix + route->pattern;
    if (route->handlers.count("*") && !route->sub && route->list_methods.empty()) {
      continue;  // the "/" and "" companions of a mount
    }
    if (route->sub) {
      std::string base = full.substr(0, full.size() - 2);  // drop "/*"
      route->sub->Walk(fn, base);
      continue;
    }
    for (const auto& m : route->order) {
      if (m == "*") {
        for (const auto& lm : route->list_methods) fn(lm, full);
      } else {
        fn(m, full);
      }
    }
  }
}

}  // namespace http
