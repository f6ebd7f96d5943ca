#pragma once
// The pool of PDFium instances every PDF task borrows from. An instance that
// is given back is discarded, never reused; idle instances are made ahead so
// a borrower rarely waits. Safe from any thread.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/base/error.h"
#include "media/pdf/instance.h"

namespace pdf {

struct PoolLimits {
  int min_idle = 1;
  int max_idle = 3;
  int max_total = 5;  // out and idle together
  std::chrono::milliseconds borrow_timeout = std::chrono::seconds(30);
};

struct PoolStats {
  int out = 0;
  int idle = 0;
  int peak_out = 0;  // most instances out at once since the pool was made
  int borrowed = 0;  // successful borrows
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static base::Error New(PoolLimits limits, std::shared_ptr<Pool>* out);
  // Waits up to the borrow time-out for an instance.
  base::Error Borrow(std::unique_ptr<Instance>* out);
  PoolStats Stats();

 private:
  friend class Instance;
  explicit Pool(PoolLimits limits) : limits_(limits) {}
  void GiveBack();
  void TopUpLocked();

  PoolLimits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  int idle_ = 0;
  int out_ = 0;
  PoolStats stats_;
};

// The process-wide pool, made on the first call (a failed creation is tried
// again on the next), then one borrowed instance.
base::Error GetInstance(std::unique_ptr<Instance>* out);
// Figures of the process-wide pool (all zero before the first GetInstance).
PoolStats GlobalPoolStats();

}  // namespace pdf
