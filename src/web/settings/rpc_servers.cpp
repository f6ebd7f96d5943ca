/*
 * Validates a typed RPC server list and renders the model's devices as JSON. Text and array input
 * are reduced to one list, which is checked from cheap to costly: count, duplicates, then a
 * parallel connection probe. *out is replaced only when everything passes.
 */
#include "web/settings/rpc_servers.h"

#include <algorithm>
#include <chrono>
#include <future>

#include "util/common/rpc_endpoint.h"

namespace settings_page {

base::Error CheckRpcServers(const nlohmann::json& typed, std::vector<std::string>* out) {
  std::vector<std::string> entries;
  if (typed.is_string()) {
    std::string text = typed.get<std::string>();
    std::replace(text.begin(), text.end(), '\n', ',');
    std::replace(text.begin(), text.end(), '\r', ',');
    entries = util::SplitRpcServers(text);
  } else if (typed.is_array()) {
    for (const auto& v : typed) {
      if (!v.is_string()) return base::Error::New("RPC 服务器列表的每一项必须是文本 host:port");
      // An array item may itself hold several entries, so ["a:1,b:2"] counts as two towards the
      // limit.
      for (auto& e : util::SplitRpcServers(v.get<std::string>())) entries.push_back(e);
    }
  } else if (!typed.is_null()) {
    return base::Error::New("RPC 服务器列表必须是文本数组");
  }
  if (entries.size() > kMaxRpcServers)
    return base::Error::New("RPC 服务器最多 " + std::to_string(kMaxRpcServers) + " 个");
  for (size_t i = 0; i < entries.size(); i++)
    if (std::find(entries.begin(), entries.begin() + long(i), entries[i]) != entries.begin() + long(i))
      return base::Error::New("RPC 服务器 \"" + entries[i] + "\" 重复");
  // all at once, so a list waits 3 s at most
  std::vector<std::future<base::Error>> probes;
  // launch::async gives each probe its own thread; under the default policy they could be deferred
  // and run one after another inside get().
  for (const auto& e : entries)
    probes.push_back(std::async(std::launch::async, [e] { return util::ProbeRpcServer(e, std::chrono::seconds(3)); }));
  base::Error first;
  // Results are read in list order, so the error reported belongs to the earliest failing entry,
  // not to the one that failed soonest.
  for (auto& p : probes)
    if (auto e = p.get(); e && !first) first = e;
  if (first) return base::Error::New("RPC 服务器不可用：" + first.message());
  *out = std::move(entries);
  return {};
}

nlohmann::json DevicesJson(const std::vector<core::ModelDevice>& devices) {
  auto out = nlohmann::json::array();
  for (const auto& d : devices)
    out.push_back({{"name", d.name},
                   {"description", d.description},
                   {"free", d.free},
                   {"total", d.total},
                   {"layers", d.layers}});
  return out;
}

}  // namespace settings_page
