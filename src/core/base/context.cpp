/*
 * Implements cancellation as a tree of shared states. OnCancel stores a callback in a state,
 * Cancel runs the stored ones, and WithCancel links a child by registering such a callback on its
 * parent. A mutex per state guards its flag and list.
 */
#include "core/base/context.h"

#include <condition_variable>
#include <list>
#include <mutex>

namespace base {

// The link back to the state is weak, since the state owns its slots and a strong one would form a
// cycle.
struct Context::Registration::Slot {
  std::function<void()> fn;
  std::weak_ptr<Context::State> state;
};

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  bool root = false;
  std::list<std::shared_ptr<Registration::Slot>> callbacks;
  Registration parent_link;  // keeps our listener on the parent alive

  void Cancel() {
    std::list<std::shared_ptr<Registration::Slot>> run;
    {
      std::lock_guard lk(mu);
      if (cancelled) return;
      cancelled = true;
      // The list is taken out under the lock but run after it is released, because a callback may
      // destroy a Registration, which locks the same non-recursive mutex.
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& slot : run)
      if (slot->fn) slot->fn();
  }
};

Context::Registration::Registration(Registration&& o) noexcept : slot_(std::move(o.slot_)) {}
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Destroying the old value first unregisters the callback it held before the new one is taken
    // over.
    this->~Registration();
    new (this) Registration(std::move(o));
  }
  return *this;
}
Context::Registration::~Registration() {
  if (!slot_) return;
  if (auto st = slot_->state.lock()) {
    std::lock_guard lk(st->mu);
    st->callbacks.remove(slot_);
  }
  slot_.reset();
}

Context Context::Background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->root = true;
    return s;
  }();
  return Context(root);
}

bool Context::Cancelled() const {
  std::lock_guard lk(s_->mu);
  return s_->cancelled;
}

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->cancelled; });
}

bool Context::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, d, [&] { return s_->cancelled; });
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lk(s_->mu);
    // Flag test and insertion share one lock, so a cancellation cannot fall between them and miss
    // the callback.
    if (!s_->cancelled) {
      if (s_->root) return reg;  // never fires
      reg.slot_ = std::make_shared<Registration::Slot>(Registration::Slot{std::move(fn), s_});
      s_->callbacks.push_back(reg.slot_);
      return reg;
    }
  }
  fn();
  return reg;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto st = std::make_shared<Context::State>();
  // Weak captures mean that neither the parent's callback nor the CancelFunc keeps the child
  // alive; once it is gone, both do nothing.
  std::weak_ptr<Context::State> weak = st;
  st->parent_link = parent.OnCancel([weak] {
    if (auto s = weak.lock()) s->Cancel();
  });
  return {Context(st), [weak] {
            if (auto s = weak.lock()) s->Cancel();
          }};
}

}  // namespace base
