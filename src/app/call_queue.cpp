/*
 * A blocking queue and a counting semaphore share one pattern here: a mutex guards the state, and
 * waits test a closed flag beside their own condition. Push and Pop each wake the other side after
 * changing the queue. Close sets the flag and wakes all waiters, so no thread stays blocked at
 * shutdown.
 */
#include "app/call_queue.h"

namespace app {

void CallQueue::Push(std::function<void()> op) {
  std::unique_lock lk(mu_);
  not_full_.wait(lk, [&] { return closed_ || ops_.size() < cap_; });
  if (closed_) return;
  ops_.push_back(std::move(op));
  not_empty_.notify_one();
}

size_t CallQueue::Len() {
  std::lock_guard lk(mu_);
  return ops_.size();
}

std::optional<std::function<void()>> CallQueue::Pop() {
  std::unique_lock lk(mu_);
  not_empty_.wait(lk, [&] { return closed_ || !ops_.empty(); });
  // Tested before taking an operation, so closing wins over queued work.
  if (closed_) return std::nullopt;
  auto op = std::move(ops_.front());
  ops_.pop_front();
  not_full_.notify_one();
  return op;
}

void CallQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  ops_.clear();
  not_full_.notify_all();
  not_empty_.notify_all();
}

base::Error Semaphore::Acquire() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || free_ > 0; });
  if (closed_) return base::Error::New("the application is shutting down");
  --free_;
  return {};
}

void Semaphore::Release() {
  std::lock_guard lk(mu_);
  ++free_;
  cv_.notify_one();
}

void Semaphore::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace app
