/*
 * Keeps the settings in memory and mirrors them to an LMDB file. NewDB takes the instance lock,
 * opens the environment, makes sure the bucket exists and loads the three records, handing the
 * store out only when all of that worked. Getters then copy from memory under the shared lock,
 * while the Note methods change memory and call put under the exclusive lock. Close gives up the
 * environment and then the instance lock.
 */
#include "core/store/db.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/store/instance_lock.h"
#include "core/store/record_codec.h"

namespace store {

namespace {

// 16 * 2^20 bytes, or 16 MiB: the ceiling LMDB puts on the database's size.
constexpr size_t kMapSize = size_t{16} << 20;

base::Error MdbError(const std::string& op, int rc) { return base::Error::New(op + ": " + mdb_strerror(rc)); }

base::Error BucketNotFound() { return base::Error::New(base::Quote(kBucket) + ": bucket not found"); }

// Reads `key` from the bucket in its own read transaction; absent → "".
base::Error ReadKey(MDB_env* env, const char* key, std::string* out, bool* found) {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn)) return MdbError("begin read", rc);
  MDB_dbi dbi;
  int rc = mdb_dbi_open(txn, kBucket, 0, &dbi);
  if (rc) {
    mdb_txn_abort(txn);
    return rc == MDB_NOTFOUND ? BucketNotFound() : MdbError("open bucket", rc);
  }
  MDB_val k{std::strlen(key), const_cast<char*>(key)}, v{};
  rc = mdb_get(txn, dbi, &k, &v);
  *found = rc == 0;
  // The value points into LMDB's map and is valid only while the transaction lasts, so it is
  // copied out before the commit.
  if (rc == 0) out->assign(static_cast<const char*>(v.mv_data), v.mv_size);
  // Committing (not aborting) keeps the bucket handle valid for later transactions.
  mdb_txn_commit(txn);
  // A missing key is not an error; the caller learns of it through found.
  if (rc && rc != MDB_NOTFOUND) return MdbError("read " + std::string(key), rc);
  return {};
}

template <typename Rec>
base::Error LoadRecord(MDB_env* env, const char* key, base::Error (*decode)(std::string_view, Rec*), Rec* out) {
  std::string raw;
  bool found = false;
  if (auto e = ReadKey(env, key, &raw, &found)) return e;
  *out = Rec{};
  // A key never written leaves the default record, as in a newly created store.
  if (!found) return {};
  if (auto e = decode(raw, out)) return base::Wrap("decode stored record " + base::Quote(key) + ": %w", e);
  return {};
}

}  // namespace

std::string DB::StoreFile(const std::string& settings_path) {
  return (std::filesystem::path(settings_path) / "zaruHT" / "db.json").string();
}

std::string DB::LockFile(const std::string& settings_path) {
  return (std::filesystem::path(settings_path) / "zaruHT" / "db.json.instance-lock").string();
}

base::Error NewDB(const std::string& settings_path, std::unique_ptr<DB>* out, std::chrono::milliseconds lock_wait) {
  auto fail = [](const base::Error& e) { return base::Wrap("newDB: %w", e); };
  std::error_code ec;
  // A failure shows as the failure to open the file below.
  std::filesystem::create_directories(std::filesystem::path(settings_path) / "zaruHT", ec);

  std::unique_ptr<DB> db(new DB());
  const std::string file = DB::StoreFile(settings_path);
  // The lock comes before LMDB touches the file. Its descriptor goes straight into db, so each
  // later early return releases it through the destructor.
  if (auto e = LockInstance(DB::LockFile(settings_path), lock_wait, "the store", &db->lock_fd_))
    return fail(base::Wrap("open database: %w", e));

  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  // Named databases need this limit set before the environment is opened.
  if (rc == 0) rc = mdb_env_set_maxdbs(env, 4);
  if (rc == 0) rc = mdb_env_set_mapsize(env, kMapSize);
  // MDB_NOSUBDIR makes the path the data file itself instead of a directory. MDB_NOTLS ties reader
  // slots to transactions rather than to threads.
  if (rc == 0) rc = mdb_env_open(env, file.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0666);
  if (rc) {
    // A created environment must be closed even when opening it failed, and conn_ is still null,
    // so the destructor would not do it.
    if (env) mdb_env_close(env);
    return fail(base::Wrap("open database: %w", MdbError("open " + file, rc)));
  }
  db->conn_ = env;  // from here the destructor closes env and lock

  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  rc = mdb_txn_begin(env, nullptr, 0, &txn);
  if (rc == 0) {
    rc = mdb_dbi_open(txn, kBucket, MDB_CREATE, &dbi);
    // A failed open aborts the transaction and keeps its code; otherwise the commit's result
    // becomes rc.
    rc = rc ? (mdb_txn_abort(txn), rc) : mdb_txn_commit(txn);
  }
  if (rc) return fail(base::Wrap("open database: %w", MdbError("create bucket " + base::Quote(kBucket), rc)));

  // No locking is needed while loading, because no other thread can reach db yet.
  if (auto e = LoadRecord(env, kModelKey, &DecodeModelFile, &db->paths_.ModelPath)) return fail(e);
  if (auto e = LoadRecord(env, kDiffusionKey, &DecodeDiffusionFile, &db->paths_.SDPath)) return fail(e);
  if (auto e = LoadRecord(env, kRpcServersKey, &DecodeRpcServers, &db->paths_.RpcServers)) return fail(e);
  *out = std::move(db);
  return {};
}

DB::~DB() { Close(); }

base::Error DB::Close() {
  // Waits for running getters and Note calls, so the environment is not closed under a write.
  std::unique_lock lk(mu_);
  if (conn_) {
    // The environment closes before the instance lock is released, so a waiting process gets in
    // only once this one is done with the file. Resetting both fields makes a second Close,
    // including the destructor's, do nothing.
    mdb_env_close(conn_);
    conn_ = nullptr;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);  // releases the instance lock
    lock_fd_ = -1;
  }
  return {};
}

core::DiffusionFile DB::DiffusionFile() {
  std::shared_lock lk(mu_);
  return paths_.SDPath;
}

core::ModelFile DB::StoredModel() {
  std::shared_lock lk(mu_);
  return paths_.ModelPath;
}

// Writes one record in its own transaction. The caller must hold mu_ exclusively, since conn_ is
// read here without locking.
base::Error DB::put(const char* key, const std::string& value) {
  if (!conn_) return base::Error::New("the store is closed");
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(conn_, nullptr, 0, &txn)) return MdbError("begin write", rc);
  MDB_dbi dbi;
  int rc = mdb_dbi_open(txn, kBucket, 0, &dbi);
  if (rc) {
    mdb_txn_abort(txn);
    return rc == MDB_NOTFOUND ? BucketNotFound() : MdbError("open bucket", rc);
  }
  MDB_val k{std::strlen(key), const_cast<char*>(key)};
  MDB_val v{value.size(), const_cast<char*>(value.data())};
  rc = mdb_put(txn, dbi, &k, &v, 0);
  if (rc) {
    // A failed put leaves the transaction open, so it must be aborted. After mdb_txn_commit the
    // handle is gone even on failure, which is why the commit below has no abort.
    mdb_txn_abort(txn);
    return MdbError("put " + std::string(key), rc);
  }
  if ((rc = mdb_txn_commit(txn))) return MdbError("commit", rc);
  return {};
}

base::Error DB::NoteModel(const core::ModelFile& f) {
  std::unique_lock lk(mu_);
  paths_.ModelPath = f;
  // Wrap turns put's success into success, so only a failure gets the prefix. After Close this
  // reports an error, though StoredModel already returns the new value.
  return base::Wrap("update dataFile to db: %w", put(kModelKey, EncodeModelFile(f)));
}

std::vector<std::string> DB::RpcServers() {
  std::shared_lock lk(mu_);
  return paths_.RpcServers;
}

base::Error DB::NoteRpcServers(const std::vector<std::string>& servers) {
  // Held across both the copy and the write, so concurrent calls reach memory and file in the same
  // order.
  std::unique_lock lk(mu_);
  paths_.RpcServers = servers;
  return base::Wrap("update rpcServers to db: %w", put(kRpcServersKey, EncodeRpcServers(servers)));
}

base::Error DB::NoteDiffusionFile(const core::DiffusionFile& f) {
  std::unique_lock lk(mu_);
  paths_.SDPath = f;
  return base::Wrap("update diffusionFile to db: %w", put(kDiffusionKey, EncodeDiffusionFile(f)));
}

}  // namespace store
