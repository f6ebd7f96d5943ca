#pragma once
// The desktop call queue: a bounded FIFO with one consumer. Push blocks while
// the queue is full; Pop blocks until an operation arrives or the queue is
// closed. Any thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "core/interfaces/app.h"

namespace app {

class CallQueue : public core::OpQueue {
 public:
  explicit CallQueue(size_t capacity) : cap_(capacity) {}
  // After Close, Push drops the operation.
  void Push(std::function<void()> op) override;
  size_t Len() override;
  size_t Cap() override { return cap_; }
  // nullopt once the queue is closed and drained of nothing more to run.
  std::optional<std::function<void()>> Pop();
  // Wakes every waiter; queued operations that were not taken are dropped.
  void Close();

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<std::function<void()>> ops_;
  bool closed_ = false;
};

// A counting semaphore whose waits fail once it is closed (at shutdown).
class Semaphore {
 public:
  explicit Semaphore(unsigned capacity) : free_(capacity) {}
  base::Error Acquire();
  void Release();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned free_;
  bool closed_ = false;
};

}  // namespace app
