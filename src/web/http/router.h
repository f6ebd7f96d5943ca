#pragma once
// Router: registration front of a Mux tree with a nesting stack.
//   http::Router r;                       // New(): root mux, current = root
//   r.Use(mw);                            // middleware on current
//   r.Route("api/ai", [&](http::Router& r) {
//     r.Handle("POST", "/chat_stream", h);  // -> POST /api/ai/chat_stream
//     r.Post("/stop_gen", h2);               // same as Handle("POST", ...)
//   });
//   r.Include(f1, f2);                    // f1(r), f2(r) on the same current
// Get/Post/Put/Patch/Delete/Use/Mount/NotFound act on `current` (the root
// outside Route). Programming faults throw std::logic_error at start-up:
// "Invalid method %s" for a method other than GET/PUT/POST/PATCH/DELETE,
// "empty stack" when Route has nothing to pop. Not thread-safe: build the
// tree on one thread, then serve Root().
#include <functional>
#include <memory>
#include <string>

#include "core/base/error.h"
#include "web/http/mux.h"

namespace http {

class Router {
 public:
  using Fn = std::function<void(Router&)>;
  // New(options...): each option is called with the new router.
  explicit Router(std::initializer_list<Fn> options = {});
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  Mux& Root() { return *root_; }
  std::shared_ptr<Mux> RootPtr() { return root_; }
  Mux& Current() { return *current_; }

  // Pushes current; mounts a new sub-router at `path` on current and makes it current.
  Router& Nest(const std::string& path);
  // Nest(path), fn(*this), then pops back.
  Router& Route(const std::string& path, const Fn& fn);
  template <typename... F>
  Router& Include(F&&... fns) {
    (fns(*this), ...);
    return *this;
  }
  Router& Handle(const std::string& method, const std::string& path, Handler h);
  Router& Get(const std::string& path, Handler h) { return Handle("GET", path, std::move(h)); }
  Router& Post(const std::string& path, Handler h) { return Handle("POST", path, std::move(h)); }
  Router& Put(const std::string& path, Handler h) { return Handle("PUT", path, std::move(h)); }
  Router& Patch(const std::string& path, Handler h) { return Handle("PATCH", path, std::move(h)); }
  Router& Delete(const std::string& path, Handler h) { return Handle("DELETE", path, std::move(h)); }
  Router& Use(Middleware m);
  Router& Mount(const std::string& prefix, std::shared_ptr<Mux> sub);
  Router& NotFound(Handler h);

  // Pops the nesting stack into current; "empty stack" when there is none.
  base::Error Pop();

 private:
  struct Node {
    Mux* value;
    std::unique_ptr<Node> next;
  };
  std::shared_ptr<Mux> root_;
  Mux* current_;
  std::unique_ptr<Node> stack_;
};

// Writes the route list ("%-8s %s" per route, after a blank line and
// "=== Registered Routes ===") and the banner to standard output.
void PrintRoutes(const Mux& mux);
// The banner: "TESSIN" in the FIGlet font slant (from the figlet program;
// the plain word when it is missing).
std::string Banner();

}  // namespace http
