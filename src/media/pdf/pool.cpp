/*
 * Rations PDFium instances by counting: idle_ and out_ are slots, not objects, and together stay
 * within max_total. Borrow turns an idle or unused slot into an Instance, GiveBack frees it and
 * wakes a waiter, and both refill the idle slots under mu_. GetInstance puts one lazily made pool
 * in front of this for the whole process.
 */
#include "media/pdf/pool.h"

#include "media/pdf/library.h"

namespace pdf {

base::Error Pool::New(PoolLimits limits, std::shared_ptr<Pool>* out) {
  if (limits.max_total < 1 || limits.min_idle < 0 || limits.min_idle > limits.max_idle)
    return base::Error::New("pdfx: invalid pool limits");
  {
    std::lock_guard<std::mutex> lock(PdfiumMutex());
    InitLibraryLocked();
  }
  // The constructor is private, so make_shared cannot reach it; shared ownership is needed for
  // shared_from_this in Borrow.
  auto pool = std::shared_ptr<Pool>(new Pool(limits));
  std::lock_guard<std::mutex> lock(pool->mu_);
  pool->TopUpLocked();
  *out = std::move(pool);
  return {};
}

// Instances are library-linked and cheap to make, so an idle one is a
// reserved slot; keeping min_idle of them ready mirrors the pool's limits.
void Pool::TopUpLocked() {
  while (idle_ < limits_.min_idle && idle_ < limits_.max_idle && idle_ + out_ < limits_.max_total) ++idle_;
}

base::Error Pool::Borrow(std::unique_ptr<Instance>* out) {
  std::unique_lock<std::mutex> lock(mu_);
  auto available = [&] { return idle_ > 0 || idle_ + out_ < limits_.max_total; };
  if (!cv_.wait_for(lock, limits_.borrow_timeout, available))
    return base::Error::New("pdfx: timed out after " + std::to_string(limits_.borrow_timeout.count()) +
                            "ms waiting for a free PDFium instance");
  // With the default limits the fifth borrow leaves idle_ 0 and out_ 5, so a sixth caller waits.
  if (idle_ > 0) --idle_;
  ++out_;
  ++stats_.borrowed;
  if (out_ > stats_.peak_out) stats_.peak_out = out_;
  TopUpLocked();
  lock.unlock();
  out->reset(new Instance(shared_from_this()));
  return {};
}

void Pool::GiveBack() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --out_;
    TopUpLocked();
  }
  // One slot came free, so one waiter is enough.
  cv_.notify_one();
}

PoolStats Pool::Stats() {
  std::lock_guard<std::mutex> lock(mu_);
  PoolStats s = stats_;
  s.out = out_;
  s.idle = idle_;
  return s;
}

namespace {
std::mutex g_create_mu;
std::shared_ptr<Pool> g_pool;
}  // namespace

base::Error GetInstance(std::unique_ptr<Instance>* out) {
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard<std::mutex> lock(g_create_mu);
    if (!g_pool) {
      // New sets its result only on success, so after a failure g_pool is still null and the next
      // call tries again.
      if (auto err = Pool::New(PoolLimits{}, &g_pool)) return err;
    }
    // The copy lets Borrow wait for its time-out without holding g_create_mu.
    pool = g_pool;
  }
  return pool->Borrow(out);
}

PoolStats GlobalPoolStats() {
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard<std::mutex> lock(g_create_mu);
    pool = g_pool;
  }
  return pool ? pool->Stats() : PoolStats{};
}

}  // namespace pdf
