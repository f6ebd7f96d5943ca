// The file drop's naming, listing and ZIP streaming, checked with the real unzip.
#include "web/endpoints/drop/drop.h"

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The name is cut after the last slash or backslash, then split at its last dot: `a.tar.gz` gives
// stem `a.tar` and extension `.gz`, so the marker lands between them. The dot in `v1.2/notes`
// belongs to the directory and does not count, and `.bashrc` is all extension with an empty stem.
// Each invalid byte turns into one U+FFFD, while control characters and direction overrides are
// dropped.
TEST(DropName, FromTheClientName) {
  struct Case {
    const char* client;
    const char* want;
  } cases[] = {
      {"photo.png", "photo__vtf__42.png"},
      {"README", "README__vtf__42"},
      {"dir/sub/a.tar.gz", "a.tar__vtf__42.gz"},
      {"../../etc/passwd", "passwd__vtf__42"},
      {"v1.2/notes", "notes__vtf__42"},
      {".bashrc", "__vtf__42.bashrc"},
      {"", "__vtf__42"},
      {"win\\dir\\pic.jpg", "pic__vtf__42.jpg"},
      // stored safe: valid UTF-8, no controls, no bidi overrides
      {"bad\xff\xfename.txt", "bad\xEF\xBF\xBD\xEF\xBF\xBDname__vtf__42.txt"},
      {"evil\xE2\x80\xAEtxt.exe", "eviltxt__vtf__42.exe"},
      {"tab\tnew\nline\x7f.txt", "tabnewline__vtf__42.txt"},
      {"文件.txt", "文件__vtf__42.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(drop_endpoints::DropFileName(c.client, 42), c.want) << c.client;

  // Over-long names are shortened to the file system's 255 bytes at a
  // character boundary, keeping the marker and the extension.
  std::string long_han;
  // 200 characters of 3 bytes each make a 600-byte stem.
  for (int i = 0; i < 200; ++i) long_han += "文";
  std::string name = drop_endpoints::DropFileName(long_han + ".pdf", 1766121508123456789);
  EXPECT_LE(name.size(), 255u);
  // The lower bound catches a name cut further than needed. Marker, 19 digits and `.pdf` take 7 +
  // 19 + 4 = 30 bytes, which leaves 225 bytes, or 75 whole characters, for the stem.
  EXPECT_GT(name.size(), 240u);
  EXPECT_EQ(name.substr(name.size() - 4), ".pdf");
  EXPECT_NE(name.find("__vtf__1766121508123456789"), std::string::npos);
  EXPECT_EQ(name.rfind("文", 0), 0u);
  // What precedes the 30-byte ending must be a multiple of 3 bytes long, or a character was split.
  EXPECT_EQ((name.size() - std::string("__vtf__1766121508123456789.pdf").size()) % 3, 0u) << "no cut character";
}

TEST(DropName, BareNames) {
  // Dots are refused only when they are the entire name, so `..a` and `a..b` pass, while a slash
  // anywhere fails. `a.txt` passes without a marker, so this check alone does not identify a drop
  // file.
  for (const char* ok : {"a.txt", "a__vtf__1.txt", "..a", "a..b"}) EXPECT_TRUE(drop_endpoints::IsBareName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc/passwd", "x/"}) EXPECT_FALSE(drop_endpoints::IsBareName(bad)) << bad;
}

// The time is set after the write, because writing would reset it. A failed ASSERT here returns
// only from this helper, not from the calling test.
void Touch(const fs::path& p, const std::string& data, time_t mtime) {
  testkit::WriteFile(p, data);
  struct utimbuf t{mtime, mtime};
  ASSERT_EQ(utime(p.c_str(), &t), 0);
}

TEST(DropList, OnlyRegularMarkedFilesSorted) {
  testkit::TempDir dir;
  // The file that sorts last is created first. The sizes sit on either side of the unit change:
  // 1023 stays `1023 B`, and 1024 becomes `1.0 KB`.
  Touch(dir / "b__vtf__2.txt", std::string(1024, 'b'), 1766121508);
  Touch(dir / "a__vtf__1.txt", std::string(1023, 'a'), 1766121508);
  Touch(dir / "zaru.log.log", "log", 1766121508);
  // The directory and the symbolic link both carry the marker, so they are left out because of
  // their type, not their name.
  fs::create_directory(dir / "d__vtf__3");
  fs::create_symlink("/etc/hostname", dir / "l__vtf__4");

  std::vector<drop_endpoints::AirDropFileInfo> files;
  ASSERT_FALSE(drop_endpoints::ListDropFiles(dir.str(), &files));
  ASSERT_EQ(files.size(), 2u);
  // `ordered_json` keeps keys in the order they were added, which is what allows a comparison with
  // a literal string; the plain json type would sort them.
  nlohmann::ordered_json j = files;
  struct tm tm;
  time_t t = 1766121508;
  // The expected text is computed in local time, so the test holds in whatever time zone the
  // machine uses.
  localtime_r(&t, &tm);
  char want[32];
  strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(j[0].dump(), std::string(R"({"name":"a__vtf__1.txt","size":"1023 B","modTime":")") + want +
                             R"(","downloadUrl":"/cache/a__vtf__1.txt"})");
  EXPECT_EQ(j[1]["size"], "1.0 KB");

  files.clear();
  auto err = drop_endpoints::ListDropFiles((dir / "missing").string(), &files);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("failed to read dir: open ", 0), 0u) << err.message();
}

// Collects the streamed archive into one string. The callback returns true to ask for more, and
// the size check holds every piece to 4096 bytes. The error is passed on only if the caller gives
// a place for it.
std::string Zip(const std::string& dir, base::Error* err = nullptr) {
  std::string out;
  auto e = drop_endpoints::WriteDropZip(dir, [&](std::string_view b) {
    EXPECT_LE(b.size(), 4096u);
    out.append(b);
    return true;
  });
  if (err) *err = e;
  return out;
}

TEST(DropZip, EmptyDirectoryGivesTheEmptyArchive) {
  testkit::TempDir dir;
  // The directory does hold a file, but one without the marker, so the archive still has no
  // entries.
  testkit::WriteFile(dir / "other.txt", "not a drop file");
  std::string zip = Zip(dir.str());
  EXPECT_EQ(zip, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST(DropZip, UnzipsToTheSameBytes) {
  testkit::TempDir dir, out;
  std::string big;
  // The pattern repeats every 8 bytes and shifts by one letter after each 1000 bytes, through
  // three variants. It compresses well, yet a block lost or written twice would still change the
  // contents.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>("abcdefgh"[i % 8] + (i / 1000) % 3);
  Touch(dir / "a__vtf__1.txt", "hello\n", 1700000000);
  Touch(dir / "b__vtf__2.bin", big, 1700000100);
  Touch(dir / "README__vtf__3", std::string("\0\1\2", 3), 1700000200);
  Touch(dir / "zaru.log.log", "stays out", 1700000000);
  std::string zip = Zip(dir.str());
  testkit::WriteFile(out / "all.zip", zip);

  // Zipinfo mode prints the details of each entry, which shows the compression method as another
  // program reads it.
  auto list = testkit::RunProgram({"/usr/bin/unzip", "-Z", "-T", "-v", (out / "all.zip").string()});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("compression method:                             deflated"));
  EXPECT_THAT(list.out, ::testing::Not(HasSubstr("zaru.log.log")));

  auto r = testkit::RunProgram({"/usr/bin/unzip", "-q", (out / "all.zip").string(), "-d", (out / "x").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::ReadFile(out / "x/a__vtf__1.txt"), "hello\n");
  EXPECT_EQ(testkit::ReadFile(out / "x/b__vtf__2.bin"), big);
  EXPECT_EQ(testkit::ReadFile(out / "x/README__vtf__3"), std::string("\0\1\2", 3));
  EXPECT_FALSE(fs::exists(out / "x/zaru.log.log"));
  struct stat st;
  ASSERT_EQ(stat((out / "x/b__vtf__2.bin").c_str(), &st), 0);
  // unzip sets the time recorded in the entry, so this proves that the file's modification time
  // travels in the archive.
  EXPECT_EQ(st.st_mtime, 1700000100);
  EXPECT_LT(zip.size(), big.size() / 2) << "entries are deflated";
}

TEST(DropZip, NamesCarryTheUTF8Flag) {
  testkit::TempDir dir, out;
  Touch(dir / "报告__vtf__1.txt", "中文", 1700000000);
  Touch(dir / "plain__vtf__2.txt", "ascii", 1700000000);
  testkit::WriteFile(out / "all.zip", Zip(dir.str()));
  // Python's zipfile reads the flag (bit 11) and decodes names by it.
  auto r = testkit::RunProgram(
      {"/usr/bin/python3", "-c",
       "import sys, zipfile\n"
       "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, bool(i.flag_bits & 0x800) or i.filename.isascii())",
       (out / "all.zip").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Entries come in byte order, so the ASCII `p` precedes the first byte of the Chinese name. An
  // ASCII name prints True with or without the flag; the Chinese one needs it.
  EXPECT_EQ(r.out, "plain__vtf__2.txt True\n报告__vtf__1.txt True\n");
}

TEST(DropZip, FailuresEndTheArchive) {
  testkit::TempDir dir;
  base::Error err;
  // Even when the directory cannot be read, the writer finishes the output with the 22-byte end
  // record and reports the error separately, so a reader still gets a well-formed archive.
  std::string zip = Zip((dir / "missing").string(), &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("failed to read dir: open ", 0), 0u) << err.message();
  EXPECT_EQ(zip.size(), 22u);

  Touch(dir / "a__vtf__1.txt", "x", 1700000000);
  ASSERT_EQ(chmod((dir / "a__vtf__1.txt").c_str(), 0), 0);
  // Root can open a file whatever its permission bits say, so this failure can only be provoked as
  // another user.
  if (geteuid() != 0) {
    zip = Zip(dir.str(), &err);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("文件打开失败 open ", 0), 0u) << err.message();
  }

  // A client that goes away stops the copy.
  std::string noise(1 << 20, '\0');
  uint32_t x = 1;
  for (auto& c : noise) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  testkit::WriteFile(dir / "b__vtf__2.bin", noise);
  int writes = 0;
  err = drop_endpoints::WriteDropZip(dir.str(), [&](std::string_view) { return ++writes < 2; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("copy ", 0), 0u) << err.message();
}

}  // namespace
