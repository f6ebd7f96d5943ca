#pragma once
// The RPC servers (llama.cpp's rpc-server, "host:port") a model is spread
// over: checking entries, the list for this run, and turning the reachable
// servers into ggml RPC devices for a load.
//
// A server that is down at load is a logged warning and left out; the model
// loads on the rest. ggml's RPC client aborts the process when a connection
// breaks; the abort hook installed here parks the client thread that saw it
// instead and counts the failure (RpcFailures), so rpc_guard.h can end the
// generations that wait on it and load the model again.
#include <chrono>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "ggml-backend.h"
#include "util/common/rpc_endpoint.h"

namespace engine {

// ZARU_RPC_SERVERS (comma-separated) when it is set, else `stored`.
std::vector<std::string> RpcServersForRun(const std::vector<std::string>& stored);

// How many RPC connections have broken in this process, and the last reason.
uint64_t RpcFailures();
std::string LastRpcFailure();

// One device a model uses and the layers it holds (the output layer counts).
struct DeviceShare {
  std::string name, description;
  size_t free = 0, total = 0;
  int layers = 0;
};

// The devices for llama_model_params: the local CPU first, then one RPC device
// per reachable server. `list` stays null-terminated.
struct RpcDevices {
  std::vector<ggml_backend_dev_t> list;
  std::vector<std::string> servers;  // the ones in use
  std::vector<DeviceShare> shares;   // each device's memory as registered (no layers yet)
  bool Empty() const { return servers.empty(); }
};
// Registers every reachable server in `servers` (each probed within 3 s).
// Once one is in use, SIGPIPE is ignored process-wide (ggml's sockets would
// raise it on a server that went).
RpcDevices AddRpcDevices(const std::vector<std::string>& servers);

// llama.cpp's split by free memory (as registered, just before the load) of
// `n_layer` repeating layers plus the output layer over `devs`; logs each
// device with its memory and share.
std::vector<DeviceShare> LogDeviceShares(const RpcDevices& devs, int32_t n_layer);

}  // namespace engine
