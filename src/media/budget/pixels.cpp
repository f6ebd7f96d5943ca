#include "media/budget/pixels.h"

#include <algorithm>
#include <string>

namespace budget {

const base::Error& ErrPixelBudget() {
  static const base::Error err = base::Error::New("pixel budget");
  return err;
}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    owner_ = o.owner_;
    count_ = o.count_;
    o.owner_ = nullptr;
    o.count_ = 0;
  }
  return *this;
}

void Lease::Release() {
  if (owner_ && count_ > 0) owner_->Give(count_);
  owner_ = nullptr;
  count_ = 0;
}

void Pixels::Give(int64_t n) {
  {
    std::lock_guard lk(mu_);
    in_use_ -= n;
  }
  cv_.notify_all();
}

base::Error Pixels::Acquire(const base::Context& ctx, int64_t n, Lease* out) {
  if (n <= 0) {
    *out = Lease();
    return {};
  }
  if (n > total_) {
    std::lock_guard lk(mu_);
    ++stats_.refused;
    return base::Wrap("a picture of " + std::to_string(n) + " pixels is larger than the whole %w (" +
                          std::to_string(total_) + " pixels)", ErrPixelBudget());
  }
  // Registered before the lock is taken: an already cancelled context runs
  // the callback at once on this thread.
  auto reg = ctx.OnCancel([this] {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  const uint64_t ticket = next_ticket_++;
  ++stats_.waiting;
  cv_.wait(lk, [&] { return ctx.Cancelled() || (serving_ == ticket && in_use_ + n <= total_); });
  --stats_.waiting;
  // Whoever leaves the queue, served or not, hands the turn on.
  if (serving_ == ticket) {
    ++serving_;
  } else {
    // A cancelled waiter behind the head: its ticket is skipped when reached.
    skipped_.push_back(ticket);
  }
  while (!skipped_.empty()) {
    auto it = std::find(skipped_.begin(), skipped_.end(), serving_);
    if (it == skipped_.end()) break;
    skipped_.erase(it);
    ++serving_;
  }
  if (ctx.Cancelled()) {
    ++stats_.refused;
    lk.unlock();
    cv_.notify_all();
    return base::Wrap("cancelled while waiting for the %w", ErrPixelBudget());
  }
  in_use_ += n;
  ++stats_.granted;
  if (in_use_ > stats_.peak) stats_.peak = in_use_;
  lk.unlock();
  cv_.notify_all();
  out->Release();
  out->owner_ = this;
  out->count_ = n;
  return {};
}

PixelStats Pixels::Stats() {
  std::lock_guard lk(mu_);
  PixelStats s = stats_;
  s.total = total_;
  s.in_use = in_use_;
  return s;
}

}  // namespace budget
