/*
 * Keeps named counters in one process-wide map; its mutex guards lookup and listing, while
 * increments through a returned reference need no lock.
 */
#include "web/middleware/vars.h"

#include <memory>
#include <mutex>

namespace middleware {
namespace {

struct Registry {
  std::mutex mu;
  // Held by pointer because an atomic can be neither copied nor moved.
  std::map<std::string, std::unique_ptr<std::atomic<int64_t>>> vars;
};

Registry& Reg() {
  static Registry* r = new Registry();  // lives for the process
  return *r;
}

}  // namespace

std::atomic<int64_t>& Counter(const std::string& name) {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  auto& slot = r.vars[name];
  if (!slot) slot = std::make_unique<std::atomic<int64_t>>(0);
  return *slot;
}

std::map<std::string, int64_t> Counters() {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  std::map<std::string, int64_t> out;
  for (auto& [k, v] : r.vars) out[k] = v->load();
  return out;
}

}  // namespace middleware
