#pragma once
// A bounded queue of idle workers. Take blocks while all are busy; after Close
// it returns null at once and Put no longer queues (the worker is handed to
// the closer instead, see Close). Thread-safe.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace engine {

template <typename T>
class WorkerPool {
 public:
  void Put(T* w) {
    std::function<void(T*)> late;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) {
        late = on_late_;
      } else {
        idle_.push_back(w);
        cv_.notify_one();
        return;
      }
    }
    if (late) late(w);
  }
  // Null once the pool is closed.
  T* Take() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !idle_.empty(); });
    if (closed_) return nullptr;
    T* w = idle_.front();
    idle_.pop_front();
    return w;
  }
  // Closes the pool and returns the idle workers; workers put back later go
  // to `on_late`.
  std::deque<T*> Close(std::function<void(T*)> on_late) {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    on_late_ = std::move(on_late);
    cv_.notify_all();
    return std::exchange(idle_, {});
  }
  size_t Idle() {
    std::lock_guard<std::mutex> lk(mu_);
    return idle_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T*> idle_;
  bool closed_ = false;
  std::function<void(T*)> on_late_;
};

}  // namespace engine
