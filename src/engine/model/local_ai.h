#pragma once
// The local language model: loading, the pool of three workers and streaming
// generation. Any thread may call its operations; each generation borrows one
// worker for its whole run.
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/interfaces/core_llm.h"

namespace engine {

class LocalAI : public core::CoreLLM {
 public:
  // Loads the model at `model_path` with the backends found in `lib_dir`;
  // `mmproj_path` may be empty; `rpc_servers` ("host:port") lend their memory
  // (see rpc_devices.h). On failure `out` stays empty.
  static base::Error New(const std::string& model_path, const std::string& lib_dir, const std::string& mmproj_path,
                         bool debug, std::unique_ptr<LocalAI>* out,
                         const std::vector<std::string>& rpc_servers = {});
  // Releases the workers, the model and the backend. Called once at shutdown.
  virtual void Free() = 0;
};

}  // namespace engine
