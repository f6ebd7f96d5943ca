#pragma once
// Checking the RPC server list typed on the settings page before it is stored,
// and the devices the loaded model uses as the page shows them.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "core/interfaces/core_llm.h"

namespace settings_page {

// At most this many servers (ggml's own limit).
inline constexpr size_t kMaxRpcServers = 16;

// `typed` is an array of "host:port" texts or one text of entries separated by
// commas or line breaks. Each entry must parse and answer a TCP connection
// within 3 s, and appear once; the first that fails is refused with a message
// naming it. An empty list is valid (the model stays on this machine).
base::Error CheckRpcServers(const nlohmann::json& typed, std::vector<std::string>* out);

// [{name, description, free, total, layers}] of the model's devices.
nlohmann::json DevicesJson(const std::vector<core::ModelDevice>& devices);

}  // namespace settings_page
