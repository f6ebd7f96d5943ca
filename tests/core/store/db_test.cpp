/*
 * Checks that model, diffusion and server records survive a restart of the store, and that
 * failures come back as errors with known texts. DBTest gives each test its own folder and opens
 * the store through NewDB, while RawStore works on the same LMDB file directly to read or plant
 * exact bytes. The two must take turns: the DB is closed before a RawStore opens the file, and the
 * raw handle is gone before the DB opens again. Values go in through the Note methods, which
 * update memory even when the write fails.
 */
#include "core/store/db.h"

#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/store/record_codec.h"
#include "testkit/testkit.h"

namespace store {
namespace {

namespace fs = std::filesystem;

// Direct access to the store file, bypassing DB (never while a DB is open).
class RawStore {
 public:
  explicit RawStore(const std::string& file) {
    EXPECT_EQ(mdb_env_create(&env_), 0);
    // LMDB needs the number of named databases set between creating and opening the environment;
    // without it the bucket could not be opened by name.
    mdb_env_set_maxdbs(env_, 4);
    // MDB_NOSUBDIR makes the path the data file itself instead of a folder.
    EXPECT_EQ(mdb_env_open(env_, file.c_str(), MDB_NOSUBDIR, 0666), 0) << file;
  }
  ~RawStore() { mdb_env_close(env_); }
  // nullopt when the bucket is missing; "" when the key is.
  std::optional<std::string> Get(const char* key) {
    MDB_txn* txn;
    mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
    MDB_dbi dbi;
    std::optional<std::string> out;
    if (mdb_dbi_open(txn, kBucket, 0, &dbi) == 0) {
      MDB_val k{strlen(key), const_cast<char*>(key)}, v{};
      // The bytes are copied here because LMDB's pointer is valid only until the transaction ends.
      // A found but empty value also reads as "".
      out = mdb_get(txn, dbi, &k, &v) == 0 ? std::string(static_cast<char*>(v.mv_data), v.mv_size) : "";
    }
    mdb_txn_abort(txn);
    return out;
  }
  void Put(const char* key, const std::string& value) {
    MDB_txn* txn;
    mdb_txn_begin(env_, nullptr, 0, &txn);
    MDB_dbi dbi;
    ASSERT_EQ(mdb_dbi_open(txn, kBucket, MDB_CREATE, &dbi), 0);
    // The key goes in without its terminating zero, and the value by its size, so zero bytes
    // inside a record are kept.
    MDB_val k{strlen(key), const_cast<char*>(key)}, v{value.size(), const_cast<char*>(value.data())};
    ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
  }

 private:
  MDB_env* env_ = nullptr;
};

class DBTest : public ::testing::Test {
 protected:
  // The store lies below this path, so "config.toml" is a folder here in spite of its name. One
  // test puts a plain file there to make opening fail.
  std::string settings() const { return (dir_ / "com.tessin.zaru" / "config.toml").string(); }
  std::string file() const { return DB::StoreFile(settings()); }
  std::unique_ptr<DB> Open() {
    std::unique_ptr<DB> db;
    base::Error e = NewDB(settings(), &db);
    EXPECT_FALSE(e) << e.message();
    return db;
  }
  base::Error OpenError(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_ptr<DB> db;
    base::Error e = NewDB(settings(), &db, wait);
    // A failed open must leave the caller's pointer null as well as return an error.
    EXPECT_EQ(db, nullptr);
    return e;
  }
  // The raw "MF" bytes once `db` is closed.
  std::optional<std::string> RawStoreAfter(std::unique_ptr<DB>& db) {
    db->Close();
    // The temporary RawStore is closed at the end of this statement, so the caller may open the
    // store again straight away.
    return RawStore(file()).Get(kModelKey);
  }
  testkit::TempDir dir_;
};

TEST_F(DBTest, FirstStartCreatesAnEmptyStoreWithTheBucket) {
  auto db = Open();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->StoredModel(), core::ModelFile{});
  EXPECT_EQ(db->DiffusionFile(), core::DiffusionFile{});
  EXPECT_TRUE(fs::is_regular_file(file()));
  EXPECT_FALSE(db->Close());
  EXPECT_FALSE(db->Close());  // a second close is harmless
  RawStore raw(file());
  // An empty string rather than nullopt means that the bucket was created but holds no model
  // record yet.
  EXPECT_EQ(raw.Get(kModelKey), "");
}

TEST_F(DBTest, NotesAreStoredInTheRecordEncodingAndReadBackAfterRestart) {
  {
    auto db = Open();
    ASSERT_FALSE(db->NoteModel({"/m/only.gguf", "", ""}));
    ASSERT_FALSE(db->NoteDiffusionFile({"/sd/m", "/sd/v", "/sd/l"}));
    EXPECT_EQ(db->StoredModel().GGUF, "/m/only.gguf");
    db->Close();
  }
  {
    RawStore raw(file());
    std::string mf = *raw.Get(kModelKey);
    // The 56 bytes are the type definition and the 18 are the value. The value's first byte, 0x11,
    // counts the 17 that follow: 2 for the type number, 1 for the field step, 1 for the text
    // length, 12 for the path and 1 for the end.
    ASSERT_EQ(mf.size(), 56u + 18u);
    EXPECT_EQ(mf.substr(0, 3), "\x37\xFF\x81");
    EXPECT_EQ(mf.substr(53, 3), std::string("\x00\x00\x00", 3));
    EXPECT_EQ(mf.substr(56), std::string("\x11\xFF\x82\x01\x0C/m/only.gguf\x00", 18));
    EXPECT_EQ(*raw.Get(kDiffusionKey), EncodeDiffusionFile({"/sd/m", "/sd/v", "/sd/l"}));
  }
  auto db = Open();
  EXPECT_EQ(db->StoredModel(), (core::ModelFile{"/m/only.gguf", "", ""}));
  EXPECT_EQ(db->DiffusionFile(), (core::DiffusionFile{"/sd/m", "/sd/v", "/sd/l"}));
}

TEST_F(DBTest, RpcServersHaveTheirOwnRecordAndLeaveTheModelBytesAlone) {
  {
    auto db = Open();
    ASSERT_FALSE(db->NoteModel({"/m/only.gguf", "", ""}));
    std::string mf = *RawStoreAfter(db);
    // RawStoreAfter closed the store, so it is opened again before the servers are noted. The
    // model bytes read before and after this write must be equal.
    ASSERT_FALSE((db = Open())->NoteRpcServers({"192.168.1.20:50052", "[::1]:50053"}));
    db->Close();
    RawStore raw(file());
    EXPECT_EQ(*raw.Get(kModelKey), mf);
    EXPECT_EQ(*raw.Get(kRpcServersKey), EncodeTextRecord(RpcServersType(), {"192.168.1.20:50052,[::1]:50053"}));
  }
  auto db = Open();
  EXPECT_EQ(db->RpcServers(), (std::vector<std::string>{"192.168.1.20:50052", "[::1]:50053"}));
  EXPECT_EQ(db->StoredModel(), (core::ModelFile{"/m/only.gguf", "", ""}));
  ASSERT_FALSE(db->NoteRpcServers({}));  // cleared: the record holds no text
  db->Close();
  EXPECT_TRUE(Open()->RpcServers().empty());
}

TEST_F(DBTest, ReadsAValueOfAnotherWriterTypeNumber) {
  Open()->Close();
  // The number 66 differs from the 65 used by the store's own encoder. Reading must go by the
  // definition in the record, not by a fixed number.
  RawStore(file()).Put(kModelKey, EncodeTextRecord(ModelFileType(), {"/a.gguf", "/p.gguf", "/w.bin"}, 66));
  EXPECT_EQ(Open()->StoredModel(), (core::ModelFile{"/a.gguf", "/p.gguf", "/w.bin"}));
}

TEST_F(DBTest, UndecodableValuesFailOpening) {
  for (const char* key : {kModelKey, kDiffusionKey, kRpcServersKey}) {
    // The folder is wiped for each key, so a bad record from the previous round cannot cause the
    // failure instead.
    fs::remove_all(dir_.path() / "com.tessin.zaru");
    Open()->Close();
    RawStore(file()).Put(key, "\x05garbage bytes");
    base::Error e = OpenError();
    EXPECT_EQ(e.message().rfind(std::string("newDB: decode stored record \"") + key + "\": record: ", 0), 0u)
        << e.message();
  }
}

TEST_F(DBTest, ConfigTomlAsAFileFailsWithTheOpenError) {
  fs::create_directories(dir_.path() / "com.tessin.zaru");
  testkit::WriteFile(settings(), "not a directory");
  base::Error e = OpenError();
  EXPECT_EQ(e.message().rfind("newDB: open database: ", 0), 0u) << e.message();
  EXPECT_NE(e.message().find("Not a directory"), std::string::npos) << e.message();
}

TEST_F(DBTest, ASecondOpenerWaitsABoundedTimeThenFails) {
  auto first = Open();
  auto t0 = std::chrono::steady_clock::now();
  base::Error e = OpenError(std::chrono::milliseconds(300));
  // Just the lower bound is checked: the opener must use its whole wait before giving up, but a
  // slow machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_EQ(e.message().rfind("newDB: open database: the store is in use by another running instance", 0), 0u)
      << e.message();

  // Once released, a waiting opener gets the store.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    first->Close();
  });
  std::unique_ptr<DB> second;
  EXPECT_FALSE(NewDB(settings(), &second, std::chrono::seconds(20)));
  // The thread uses `first`, so it has to be joined before that pointer goes out of scope.
  closer.join();
  EXPECT_TRUE(second);
}

TEST_F(DBTest, FailedWritesKeepTheNewValueInMemory) {
  auto db = Open();
  // 17 << 20 is 17,825,792 characters.
  core::ModelFile huge{std::string(17 << 20, 'x'), "", ""};  // beyond the map size
  base::Error e = db->NoteModel(huge);
  EXPECT_EQ(e.message().rfind("update dataFile to db: ", 0), 0u) << e.message().substr(0, 200);
  EXPECT_EQ(db->StoredModel(), huge);

  db->Close();
  e = db->NoteDiffusionFile({"m", "", ""});
  EXPECT_EQ(e.message(), "update diffusionFile to db: the store is closed");
  // Even after Close the new value can be read back from memory, although the write was refused.
  EXPECT_EQ(db->DiffusionFile().MODEL, "m");
}

}  // namespace
}  // namespace store
