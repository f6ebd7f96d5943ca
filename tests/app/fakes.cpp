/*
 * Records what concurrent capability runs do and lets a test steer them. GateCap::Run reports its
 * start and end to a Probe, whose event list, contexts, released ids and run counters share one
 * mutex and one condition variable. Each change to that state notifies all waiters, because Hold,
 * WaitFor and WaitRunning sleep on the same variable with different conditions.
 */
#include "fakes.h"

#include <algorithm>
#include <stdexcept>

namespace apptest {

void Probe::Start(const std::string& id, const base::Context& ctx) {
  std::lock_guard lk(mu_);
  events_.push_back("start:" + id);
  ctx_.insert_or_assign(id, ctx);
  // The increment sits inside the comparison, so the peak counts this run: with two running and a
  // peak of 2, a third start gives 3.
  max_running_ = std::max(max_running_, ++running_);
  cv_.notify_all();
}

void Probe::End(const std::string& id) {
  std::lock_guard lk(mu_);
  events_.push_back("end:" + id);
  --running_;
  cv_.notify_all();
}

void Probe::Hold(const std::string& id) {
  std::unique_lock lk(mu_);
  // Released ids stay in the set, so a Release that comes before the Hold lets it through at once.
  cv_.wait_for(lk, std::chrono::seconds(60), [&] { return released_.count(id) > 0; });
}

void Probe::Release(const std::string& id) {
  std::lock_guard lk(mu_);
  released_.insert(id);
  cv_.notify_all();
}

bool Probe::WaitFor(const std::string& event, int seconds) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(seconds),
                      [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
}

bool Probe::WaitRunning(int n, int seconds) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(seconds), [&] { return running_ >= n; });
}

std::vector<std::string> Probe::Events() {
  std::lock_guard lk(mu_);
  return events_;
}

bool Probe::Started(const std::string& id) {
  std::lock_guard lk(mu_);
  return ctx_.count(id) > 0;
}

bool Probe::Ended(const std::string& id) {
  std::lock_guard lk(mu_);
  return std::find(events_.begin(), events_.end(), "end:" + id) != events_.end();
}

base::Context Probe::Ctx(const std::string& id) {
  std::lock_guard lk(mu_);
  return ctx_.at(id);
}

int Probe::Running() {
  std::lock_guard lk(mu_);
  return running_;
}

int Probe::MaxRunning() {
  std::lock_guard lk(mu_);
  return max_running_;
}

base::Error GateCap::Run(const capabilities::CapContext& cc, core::TokenSink* sink) {
  std::string id = cc.Payload.value("id", "");
  sink->SPrefix();
  // Thrown before Start, so the probe sees neither event and running_ stays balanced.
  if (cc.Payload.value("throw", false)) throw std::runtime_error("boom in " + id);
  // Read before Start: a test that cancels after seeing the start event still gets the token.
  bool cancelled = cc.Ctx.Cancelled();
  probe_->Start(id, cc.Ctx);
  if (!cancelled) sink->OnToken(id);
  if (cc.Payload.value("hold", false)) probe_->Hold(id);
  probe_->End(id);
  sink->OnDone();
  return {};
}

}  // namespace apptest
