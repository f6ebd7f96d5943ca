// Not a test of its own: the browser harness runs it to store model paths
// before it starts the program, with XDG_CONFIG_HOME pointing at its
// temporary folder and ZARU_SEED_GGUF (and optionally ZARU_SEED_MMPROJ,
// ZARU_SEED_WHISPER) set. Skipped otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/store/db.h"

TEST(StoreSeed, WriteModelPathsFromTheEnvironment) {
  const char* gguf = std::getenv("ZARU_SEED_GGUF");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (!gguf || !config) GTEST_SKIP() << "only for the browser harness";
  auto opt = [](const char* k) {
    const char* v = std::getenv(k);
    return std::string(v ? v : "");
  };
  std::string settings = (std::filesystem::path(config) / "com.tessin.zaru" / "config.toml").string();
  std::unique_ptr<store::DB> db;
  ASSERT_FALSE(store::NewDB(settings, &db));
  ASSERT_FALSE(db->NoteModel({gguf, opt("ZARU_SEED_MMPROJ"), opt("ZARU_SEED_WHISPER")}));
  EXPECT_EQ(db->StoredModel().GGUF, gguf);
  ASSERT_FALSE(db->Close());
}
