#pragma once
// A counting semaphore of pixels: every decoded or rendered picture holds a
// lease on its pixels, so pictures in flight together never exceed the total.
// Requests are served in arrival order; a waiter gives up when its context is
// cancelled, and a request larger than the whole total is refused at once.
// Safe from any thread. A caller waits only while it holds no lease itself,
// so no request can wait on pixels it holds.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace budget {

class Pixels;

// Wrapped by every refusal of the budget, so callers can tell it from a
// fault of the data.
const base::Error& ErrPixelBudget();

// Pixels held until the lease is destroyed or released. Move-only.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept : owner_(o.owner_), count_(o.count_) { o.owner_ = nullptr, o.count_ = 0; }
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Release(); }
  void Release();
  int64_t count() const { return count_; }

 private:
  friend class Pixels;

// Wrapped by every refusal of the budget, so callers can tell it from a
// fault of the data.
const base::Error& ErrPixelBudget();
  Pixels* owner_ = nullptr;
  int64_t count_ = 0;
};

struct PixelStats {
  int64_t total = 0;
  int64_t in_use = 0;
  int64_t peak = 0;      // most pixels held at once
  int64_t waiting = 0;   // requests waiting right now
  int64_t granted = 0;   // leases handed out
  int64_t refused = 0;   // larger than the total, or cancelled while waiting
};

class Pixels {
 public:
  explicit Pixels(int64_t total) : total_(total) {}
  Pixels(const Pixels&) = delete;
  Pixels& operator=(const Pixels&) = delete;

  // Waits until `n` pixels are free. Fails with a message naming the figures
  // when n exceeds the total, and when `ctx` is cancelled first.
  base::Error Acquire(const base::Context& ctx, int64_t n, Lease* out);
  PixelStats Stats();
  int64_t total() const { return total_; }

 private:
  friend class Lease;
  void Give(int64_t n);

  const int64_t total_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t in_use_ = 0;
  uint64_t next_ticket_ = 0;  // arrival order of waiters
  uint64_t serving_ = 0;      // the ticket whose turn it is
  std::vector<uint64_t> skipped_;  // tickets of waiters that left before their turn
  PixelStats stats_;
};

}  // namespace budget
