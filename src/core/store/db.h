#pragma once
// The settings store: one LMDB file `db.json` in <settings path>/zaruHT with the
// named database "169zaru" holding "MF" (model paths), "ZSDF"
// (image-generation paths) and "RPC" (the RPC servers the model is spread
// over) in the record encoding of record_codec.h.
//
// The in-memory copy is the truth after opening: readers get copies under the
// shared lock and never touch the file; each Note replaces the copy and writes
// through under the exclusive lock (the copy keeps the new value even when the
// write fails). While open, the store holds an exclusive lock on a file beside
// db.json, so a second process cannot open it (LMDB alone would let it).
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/interfaces/storage.h"
#include "core/interfaces/model_files.h"

struct MDB_env;

namespace store {

inline constexpr const char* kBucket = "169zaru";
inline constexpr const char* kModelKey = "MF";
inline constexpr const char* kDiffusionKey = "ZSDF";
inline constexpr const char* kRpcServersKey = "RPC";

struct StoredPaths {
  core::ModelFile ModelPath;
  core::DiffusionFile SDPath;
  std::vector<std::string> RpcServers;
};

class DB : public core::Storage {
 public:
  ~DB() override;  // closes the store when Close was not called
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the file and releases the instance lock. Later calls return success;
  // Note operations after it fail.
  base::Error Close() override;
  core::DiffusionFile DiffusionFile() override;
  core::ModelFile StoredModel() override;
  base::Error NoteDiffusionFile(const core::DiffusionFile& f) override;
  base::Error NoteModel(const core::ModelFile& f) override;
  std::vector<std::string> RpcServers() override;
  base::Error NoteRpcServers(const std::vector<std::string>& servers) override;

  // <settings path>/zaruHT/db.json
  static std::string StoreFile(const std::string& settings_path);
  // The instance lock file beside db.json.
  static std::string LockFile(const std::string& settings_path);

 private:
  friend base::Error NewDB(const std::string&, std::unique_ptr<DB>*, std::chrono::milliseconds);
  DB() = default;
  base::Error put(const char* key, const std::string& value);

  StoredPaths paths_;
  std::shared_mutex mu_;
  MDB_env* conn_ = nullptr;
  int lock_fd_ = -1;
};

// Opens the store below `settings_path` (the path ending in config.toml),
// creating directory, file and bucket when missing. Waits at most `lock_wait`
// for another process to release the store. Every failure is "newDB: %w".
base::Error NewDB(const std::string& settings_path, std::unique_ptr<DB>* out,
                  std::chrono::milliseconds lock_wait = std::chrono::seconds(5));

}  // namespace store
