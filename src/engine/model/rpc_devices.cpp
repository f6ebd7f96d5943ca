#include "engine/model/rpc_devices.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/base/log.h"
#include "ggml.h"

namespace engine {
namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(3);

// Connects to one resolved address within `ms`; "" on success, else why not.
std::string connectWithin(const addrinfo* ai, int ms) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return std::strerror(errno);
  std::string why;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      why = std::strerror(errno);
    } else {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, ms);
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (n == 0) why = "no answer within " + std::to_string(ms / 1000) + " s";
      else if (n < 0) why = std::strerror(errno);
      else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) why = std::strerror(errno);
      else if (soerr) why = std::strerror(soerr);
    }
  }
  ::close(fd);
  return why;
}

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

base::Error ParseRpcServer(const std::string& entry, std::string* host, int* port) {
  auto bad = [&](const std::string& why) {
    return base::Error::New("RPC server \"" + entry + "\": " + why + " (expected host:port)");
  };
  if (entry.empty()) return bad("empty entry");
  size_t colon = entry.rfind(':');
  if (colon == std::string::npos) return bad("no port");
  std::string h = entry.substr(0, colon), p = entry.substr(colon + 1);
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return bad("unclosed IPv6 bracket");
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return bad("an IPv6 address needs brackets");
  }
  if (h.empty()) return bad("no host");
  for (char c : h)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_'))
      return bad("invalid character in host");
  if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return bad("port is not a number");
  int n = std::atoi(p.c_str());
  if (n < 1 || n > 65535) return bad("port out of range");
  *host = h;
  *port = n;
  return {};
}

base::Error ProbeRpcServer(const std::string& entry, std::chrono::milliseconds timeout) {
  std::string host;
  int port = 0;
  if (auto e = ParseRpcServer(entry, &host, &port)) return e;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res))
    return base::Error::New("RPC server \"" + entry + "\": cannot resolve host: " + ::gai_strerror(rc));
  std::string why = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next)
    if ((why = connectWithin(ai, int(timeout.count()))).empty()) break;
  ::freeaddrinfo(res);
  if (!why.empty()) return base::Error::New("RPC server \"" + entry + "\" does not answer: " + why);
  return {};
}

uint64_t RpcFailures() { return g_failures.load(); }

std::string LastRpcFailure() {
  std::lock_guard lk(g_mu);
  return g_last;
}

std::vector<std::string> SplitRpcServers(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string s = text.substr(start, end - start);
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t") + 1);
    if (!s.empty()) out.push_back(s);
    start = end + 1;
  }
  return out;
}

std::vector<std::string> RpcServersForRun(const std::vector<std::string>& stored) {
  if (const char* v = std::getenv("ZARU_RPC_SERVERS")) return SplitRpcServers(v);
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
    if (auto e = ProbeRpcServer(s, kProbeTimeout)) {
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
  for (ggml_backend_dev_t d : devs.list) {
    if (!d) break;
    DeviceShare s;
    s.name = ggml_backend_dev_name(d);
    s.description = ggml_backend_dev_description(d);
    ggml_backend_dev_memory(d, &s.free, &s.total);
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
