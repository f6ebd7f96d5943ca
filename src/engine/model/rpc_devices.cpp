#include "engine/model/rpc_devices.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <cstdlib>

#include "core/base/log.h"
#include "util/common/rpc_endpoint.h"
#include "ggml.h"

namespace engine {
namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(3);

std::mutex g_mu;  // guards g_last
std::string g_last;
std::atomic<uint64_t> g_failures{0};

// The abort hook. A broken RPC connection shows on the client's own thread
// (the one that talks to that server): it is parked for good, since nothing
// it serves can complete any more, and the process lives on. Every other
// abort is logged and goes ahead.
void onAbort(const char* message) {
  std::string text(message);
  if (text.find("Remote RPC server crashed") == std::string::npos) {
    base::DefaultLogger()->Error("llama.cpp aborted", {{"error", text}});
    base::Eprint(text);
    return;
  }
  base::DefaultLogger()->Error("RPC server connection lost", {{"error", text}});
  {
    std::lock_guard lk(g_mu);
    g_last = text;
  }
  g_failures++;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

uint64_t RpcFailures() { return g_failures.load(); }

std::string LastRpcFailure() {
  std::lock_guard lk(g_mu);
  return g_last;
}

std::vector<std::string> RpcServersForRun(const std::vector<std::string>& stored) {
  if (const char* v = std::getenv("ZARU_RPC_SERVERS")) return util::SplitRpcServers(v);
  return stored;
}

RpcDevices AddRpcDevices(const std::vector<std::string>& servers) {
  RpcDevices out;
  auto log = base::DefaultLogger();
  if (servers.empty()) return out;
  ggml_backend_reg_t rpc = ggml_backend_reg_by_name("RPC");
  using AddServer = ggml_backend_reg_t (*)(const char*);
  auto add = rpc ? reinterpret_cast<AddServer>(ggml_backend_reg_get_proc_address(rpc, "ggml_backend_rpc_add_server"))
                 : nullptr;
  if (!add) {
    log->Warn("RPC backend missing; the model loads locally", {{"rpc_servers", servers.size()}});
    return out;
  }
  for (const auto& s : servers) {
    // ggml aborts on a server it cannot reach, so each one is probed first
    if (auto e = util::ProbeRpcServer(s, kProbeTimeout)) {
      log->Warn("RPC server left out", {{"server", s}, {"error", e}});
      continue;
    }
    ggml_backend_reg_t reg = add(s.c_str());
    size_t n = reg ? ggml_backend_reg_dev_count(reg) : 0;
    if (n == 0) {
      log->Warn("RPC server left out", {{"server", s}, {"error", "it offers no device"}});
      continue;
    }
    for (size_t i = 0; i < n; i++) out.list.push_back(ggml_backend_reg_dev_get(reg, i));
    out.servers.push_back(s);
  }
  if (out.servers.empty()) return out;
  if (ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU))
    out.list.insert(out.list.begin(), cpu);
  out.list.push_back(nullptr);
  // what llama.cpp sees when it splits the layers right after this
  for (ggml_backend_dev_t d : out.list) {
    if (!d) break;
    DeviceShare s;
    s.name = ggml_backend_dev_name(d);
    s.description = ggml_backend_dev_description(d);
    ggml_backend_dev_memory(d, &s.free, &s.total);
    out.shares.push_back(s);
  }
  ggml_set_abort_callback(&onAbort);
  // ggml writes to its sockets without MSG_NOSIGNAL: a server that went must
  // give EPIPE, not end the process
  ::signal(SIGPIPE, SIG_IGN);
  return out;
}

std::vector<DeviceShare> LogDeviceShares(const RpcDevices& devs, int32_t n_layer) {
  std::vector<DeviceShare> shares;
  std::vector<float> splits;
  double sum = 0;
  for (const DeviceShare& s : devs.shares) {
    size_t free = s.free;
    if (free == 0 && s.total == 0)  // as llama.cpp does: a device without figures counts as the host
      if (auto cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) {
        size_t t;
        ggml_backend_dev_memory(cpu, &free, &t);
      }
    sum += double(free);
    splits.push_back(float(sum));
    shares.push_back(s);
  }
  if (shares.empty() || sum <= 0) return shares;
  for (auto& v : splits) v = float(v / sum);
  int units = n_layer + 1;
  for (int il = 0; il < units; il++) {
    size_t k = std::upper_bound(splits.begin(), splits.end(), float(il) / units) - splits.begin();
    shares[std::min(k, shares.size() - 1)].layers++;
  }
  auto log = base::DefaultLogger();
  for (auto& s : shares)
    log->Info("model device", {{"device", s.name},
                               {"description", s.description},
                               {"free_memory", uint64_t(s.free)},
                               {"total_memory", uint64_t(s.total)},
                               {"layers", s.layers}});
  return shares;
}

}  // namespace engine
