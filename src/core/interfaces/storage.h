#pragma once
// The settings store as the rest of the program sees it. Readers get copies of
// the in-memory records and never touch the file; the two Note operations
// write through at once. Safe from any thread.
#include "core/base/error.h"
#include "core/interfaces/model_files.h"

#include <string>
#include <vector>

namespace core {

class Storage {
 public:
  virtual ~Storage() = default;
  virtual base::Error Close() = 0;
  virtual core::DiffusionFile DiffusionFile() = 0;
  virtual core::ModelFile StoredModel() = 0;
  virtual base::Error NoteDiffusionFile(const core::DiffusionFile& f) = 0;
  virtual base::Error NoteModel(const core::ModelFile& f) = 0;
  // The RPC servers ("host:port") the model is spread over; a store that
  // keeps none has none and refuses to note them.
  virtual std::vector<std::string> RpcServers() { return {}; }
  virtual base::Error NoteRpcServers(const std::vector<std::string>&) {
    return base::Error::New("this store keeps no RPC servers");
  }
};

}  // namespace core
