#pragma once
// Cancellation contexts. A Context is a cheap, copyable handle on shared state;
// cancelling it (through the CancelFunc that WithCancel returned) tells every
// holder to stop. Safe to use from any thread.
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace base {

class Context {
 public:
  // The root context: never cancelled.
  static Context Background();

  bool Cancelled() const;
  // Blocks until cancelled. The root context blocks forever.
  void Wait() const;
  // Blocks at most `d`; true when the context was cancelled.
  bool WaitFor(std::chrono::milliseconds d) const;

  // Runs `fn` once on cancellation (at once, on this thread, when already
  // cancelled). The returned guard unregisters `fn` when destroyed; after the
  // guard is gone `fn` is never called.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    struct Slot;
    std::shared_ptr<Slot> slot_;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

using CancelFunc = std::function<void()>;

// A child of `parent`: cancelled by its CancelFunc or when the parent is.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

}  // namespace base
