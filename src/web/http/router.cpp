/*
 * Builds a tree of Mux objects by moving one pointer, current_, through it. Nest mounts a new Mux
 * and steps into it, Pop steps back out, and Route pairs the two around a callback. The other
 * registration calls act on the Mux that current_ points at. PrintRoutes walks the finished tree
 * and prints it with the banner.
 */
#include "web/http/router.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "core/base/log.h"

extern char** environ;

namespace http {

Router::Router(std::initializer_list<Fn> options) : root_(std::make_shared<Mux>()), current_(root_.get()) {
  for (const auto& opt : options) opt(*this);
}

Router& Router::Nest(const std::string& path) {
  // The old stack moves into the new node, so Pop restores the previous Mux from the top node
  // alone.
  stack_ = std::make_unique<Node>(Node{current_, std::move(stack_)});
  auto sub = std::make_shared<Mux>();
  current_->Mount(NormalisePath(path), sub);
  current_ = sub.get();  // owned by its parent mux
  return *this;
}

base::Error Router::Pop() {
  if (!stack_) return base::Error::New("empty stack");
  current_ = stack_->value;
  stack_ = std::move(stack_->next);
  return {};
}

// fn must leave the nesting as deep as it found it, because exactly one level is popped
// afterwards.
Router& Router::Route(const std::string& path, const Fn& fn) {
  Nest(path);
  fn(*this);
  if (auto err = Pop()) throw std::logic_error(err.message());
  return *this;
}

Router& Router::Handle(const std::string& method, const std::string& path, Handler h) {
  if (method != "GET" && method != "PUT" && method != "POST" && method != "PATCH" && method != "DELETE")
    throw std::logic_error("Invalid method " + method);
  current_->Method(method, NormalisePath(path), std::move(h));
  return *this;
}

Router& Router::Use(Middleware m) {
  current_->Use(std::move(m));
  return *this;
}

// The prefix is passed on as given, whereas Nest and Handle run theirs through NormalisePath.
Router& Router::Mount(const std::string& prefix, std::shared_ptr<Mux> sub) {
  current_->Mount(prefix, std::move(sub));
  return *this;
}

Router& Router::NotFound(Handler h) {
  current_->NotFound(std::move(h));
  return *this;
}

std::string Banner() {
  int fds[2];
  if (pipe(fds) != 0) return "TESSIN\n";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 0, 0);
  char a0[] = "figlet", a1[] = "-f", a2[] = "slant", a3[] = "TESSIN";
  char* argv[] = {a0, a1, a2, a3, nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "figlet", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must be closed, or the read loop below would never see end of file.
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[1024];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    int status = 0;
    // Waiting only after the pipe is drained keeps the child from blocking on a full pipe; it also
    // reaps the child.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.clear();
  }
  close(fds[0]);
  return out.empty() ? "TESSIN\n" : out;
}

void PrintRoutes(const Mux& mux) {
  std::string out = "\n=== Registered Routes ===\n";
  try {
    mux.Walk([&](const std::string& method, const std::string& pattern) {
      // Only the method goes through the fixed buffer; the pattern is appended separately, so its
      // length is not limited.
      char line[64];
      std::snprintf(line, sizeof line, "%-8s ", method.c_str());
      out += line + pattern + "\n";
    });
  } catch (const std::exception& e) {
    out += std::string("Walk error: ") + e.what() + "\n";
  }
  out += Banner();
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace http
