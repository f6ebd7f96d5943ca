#pragma once
// A model spread over RPC servers that stays usable when a server drops.
//
// A broken RPC connection never completes what waits on it (see
// rpc_devices.h), so each generation (and embedding) runs on a thread of its
// own while the caller waits for its end or for a lost connection. On a lost
// connection the call ends with an error naming the servers left out and the
// reason; the engine that used them is abandoned as it stands (freeing it
// would wait on the dead server too, so its memory stays taken) and the model
// is loaded again, before the error is returned, without every server that no
// longer answers (all of them when each still answers: ggml keeps the broken
// connection of a server for the life of the process). Servers left out stay
// out until the program restarts. The next request uses the new load.
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/model/engine.h"

namespace engine {

// Opens the model as Engine::Open does; when it ends up on RPC devices, *out
// is the guarded wrapper, else the plain engine.
base::Error OpenRpcGuarded(const std::string& model_path, const std::string& lib_dir, const std::string& mmproj_path,
                           const Options& opt, std::unique_ptr<LocalAI>* out);

class RpcGuardedAI : public LocalAI {
 public:
  llama_sampler* BuildGenStyle(const core::SamplerSettings& s) override;
  std::string DESC() override;
  base::Error Embed(const std::string& text, std::vector<float>* out) override;
  base::Error GenerateX(const base::Context& ctx, const core::Mode& mode, const std::vector<std::string>& images,
                        const std::vector<core::ChatMessage>& messages, core::TokenSink* sink, int32_t max_tokens,
                        llama_sampler* sampler) override;
  void Free() override;
  std::vector<core::ModelDevice> Devices() override;

 public:
  struct Run;

 private:
  friend base::Error OpenRpcGuarded(const std::string&, const std::string&, const std::string&, const Options&,
                                    std::unique_ptr<LocalAI>*);
  std::shared_ptr<Engine> current();
  // Runs `work` on a thread of its own; false when an RPC connection broke
  // before it ended (it is left behind), else *err is its result.
  bool await(const std::shared_ptr<Run>& run, std::function<base::Error()> work, base::Error* err);
  // The error of a call cut off by a lost server, after reloading without it.
  base::Error lost(const std::shared_ptr<Engine>& failed);
  // Abandons `failed` (unless another caller already has) and loads again
  // without the servers that went; returns those left out, comma-separated.
  std::string reload(const std::shared_ptr<Engine>& failed);

  std::string model_path_, lib_dir_, mmproj_path_;
  Options opt_;
  std::set<std::string> lost_;  // servers left out for good
  std::mutex mu_;               // guards engine_, lost_, freed_
  std::mutex reload_mu_;
  std::shared_ptr<Engine> engine_;
  bool freed_ = false;
};

}  // namespace engine
