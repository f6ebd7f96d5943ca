/*
 * Checks the file helpers: size formatting, content sniffing, MIME extensions, base64 text and
 * files, client file names and reading the last lines of a log. Tables cover the pure functions,
 * while tests that touch the disk work in a temporary folder that vanishes with its object. The
 * file tests also check what is left behind: permissions, distinct names and an empty folder after
 * a failed write.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "util/files/base64.h"
#include "util/files/base64_file.h"
#include "util/files/safe_name.h"
#include "util/files/human_size.h"
#include "util/files/mime.h"
#include "util/files/sniff.h"
#include "util/files/tail.h"
#include "testkit/file_size_limit.h"
#include "testkit/testkit.h"

namespace {

TEST(HumanSize, Table) {
  // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in KB
  // and rounds up to "1024.0 KB". Negative sizes stay in plain bytes, and GB is the largest unit,
  // so 5 << 40 prints as 5120.0 GB.
  struct Case {
    int64_t b;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {-5, "-5 B"},
      {-2000000, "-2000000 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1075, "1.0 KB"},  // 1.0498 → 1.0
      {1049599, "1.0 MB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1048576 + 52428, "1.0 MB"},  // 1.04999...
      {1048576 + 52429, "1.1 MB"},  // 1.05000038
      {1073741824, "1.0 GB"},
      {int64_t(5) << 40, "5120.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(files::HumanSize(c.b), c.want) << c.b;
}

TEST(HumanSize, TiesRoundToEven) {
  // 1.25 and 1.75 are exact in binary: half to even gives 1.2 and 1.8.
  EXPECT_EQ(files::HumanSize(1280), "1.2 KB");
  EXPECT_EQ(files::HumanSize(1792), "1.8 KB");
  // Shifts bind tighter than |, so this is 2^30 + 2^28 bytes, exactly 1.25 GB.
  EXPECT_EQ(files::HumanSize(int64_t(1) << 30 | int64_t(1) << 28), "1.2 GB");
}

using namespace std::string_literals;

TEST(SniffContentType, Table) {
  // Literals with the s suffix keep their embedded zero bytes, where a plain literal would end at
  // the first. The MP4 rows split the literal after the size byte, because the f of "ftyp" would
  // otherwise be read as part of the hex escape. That size covers the whole box: 0x18 is 24 bytes,
  // 4 for the size, 4 for "ftyp" and 16 for brands and version.
  struct Case {
    std::string data;
    const char* want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello\nworld", "text/plain; charset=utf-8"},
      {" \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p>x", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<p" must end at a space or '>'
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00h", "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00", "text/plain; charset=utf-16le"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"BM\x36\0"s, "image/bmp"},
      {"\0\0\1\0\1\0"s, "image/x-icon"},
      {"ID3\x04\0"s, "audio/mpeg"},
      {"OggS\0\x02"s, "application/ogg"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0isommp42"s, "video/mp4"},
      {"\0\0\0\x1C" "ftypisom\0\0\x02\0isomiso2mp41"s, "video/mp4"},  // "mp4" among the brands
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"wOF2\0\1"s, "font/woff2"},
      {"\x01\x02\x03 binary"s, "application/octet-stream"},
      {"text then \0 a zero"s, "application/octet-stream"},
      {std::string(600, 'a') + "\0"s, "text/plain; charset=utf-8"},  // only the first 512 bytes count
  };
  for (const auto& c : cases) EXPECT_EQ(files::SniffContentType(c.data), c.want) << base::Quote(c.data);
}

TEST(MimeExt, SystemTable) {
  // Parameters and letter case do not affect the lookup, so "IMAGE/PNG ; q=1" gives ".png".
  // Unknown and empty types give back the caller's fallback as it is, here "bin" without a dot.
  struct Case {
    const char* type;
    const char* want;
  } cases[] = {
      {"image/png", ".png"},
      {"IMAGE/PNG ; q=1", ".png"},
      {"text/html; charset=utf-8", ".htm"},  // first of html htm shtml
      {"image/jpeg", ".jfif"},
      {"application/x-zaru-unknown", "bin"},
      {"", "bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(files::MimeExt(c.type, "bin"), c.want) << c.type;
  // The reverse lookup ignores case too and adds a charset to this text type; an unknown extension
  // gives an empty string.
  EXPECT_EQ(files::TypeByExtension(".CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(files::TypeByExtension(".png"), "image/png");
  EXPECT_EQ(files::TypeByExtension(".zaru-nothing"), "");
}

TEST(Base64, RoundTripAndStrictDecoding) {
  for (std::string s : {""s, "f"s, "fo"s, "foo"s, "foob"s, "\0\xFF\x10"s}) {
    auto [back, err] = files::Base64Decode(files::Base64Encode(s));
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(files::Base64Encode("foob"), "Zm9vYg==");
  // Line breaks inside the input are skipped: "Zm9v" is "foo" and "YmFy" is "bar".
  EXPECT_EQ(files::Base64Decode("Zm9v\r\nYmFy").first, "foobar");
  // The bad inputs cover missing or short padding, a character outside the alphabet, data after
  // the padding and too much padding.
  for (const char* bad : {"Zm9vYg", "Zm9vYg=", "Zm9v!mFy", "Zg==Zg==", "Z===", "Zm9vYg==x"}) {
    auto [_, err] = files::Base64Decode(bad);
    EXPECT_TRUE(err) << bad;
    EXPECT_EQ(err.message().rfind("illegal base64 data at input byte ", 0), 0u) << err.message();
  }
}

TEST(Base64File, NamesBySecondsAndSniffedType) {
  testkit::TempDir dir;
  // The clock is read before and after the call, so the seconds in the name may fall anywhere
  // between and the test still holds when a second ticks over.
  time_t before = std::time(nullptr);
  auto [path, err] = files::Base64File(files::Base64Encode("\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s), dir.str());
  time_t after = std::time(nullptr);
  ASSERT_FALSE(err) << err.message();
  std::string name = std::filesystem::path(path).filename();
  ASSERT_TRUE(std::regex_match(name, std::regex("[0-9]+_[0-9a-f]{8}\\.png"))) << name;
  long secs = std::stol(name.substr(0, name.find('_')));
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  EXPECT_EQ(testkit::ReadFile(path), "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The umask can be read only by setting it, so the lambda sets 0 and puts the old value back at
  // once. A umask of 077, for example, turns the expected 0644 into 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = umask(0); umask(m); return m; }());

  // Plain text gets the table's first extension for text/plain.
  auto [txt, err2] = files::Base64File(files::Base64Encode("hello"), dir.str());
  ASSERT_FALSE(err2);
  EXPECT_EQ(txt.substr(txt.size() - 4), files::MimeExt("text/plain", "bin"));
}

TEST(Base64File, Errors) {
  testkit::TempDir dir;
  auto [p1, bad] = files::Base64File("not base64!", dir.str());
  EXPECT_EQ(bad.message().rfind("base64 decoding failed: illegal base64 data at input byte ", 0), 0u) << bad.message();
  auto [p2, nodir] = files::Base64File("aGk=", (dir / "missing").string());
  EXPECT_EQ(nodir.message().rfind("write file failed: open ", 0), 0u) << nodir.message();
  EXPECT_EQ(nodir.message().find(dir.str()), std::string::npos) << "no server path: " << nodir.message();
  // Neither failure may leave anything behind: the bad text never becomes a file, and the missing
  // folder is not created.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // A write cut short (here by a file-size limit, as a full disk would) leaves no partial file.
  base::Error full;
  {
    // 5000 decoded bytes exceed the limit of 1000, so the file opens but its write fails. The
    // enclosing block destroys the limit before the checks below run.
    testkit::FileSizeLimit limit(1000);
    full = files::Base64File(files::Base64Encode(std::string(5000, 'x')), dir.str()).second;
  }
  EXPECT_EQ(full.message().rfind("write file failed: write ", 0), 0u) << full.message();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Base64File, SameSecondNeverSharesAFile) {
  testkit::TempDir dir;
  std::set<std::string> paths;
  // Twenty quick calls mostly share the same second, so the names must differ in the part after
  // it. Reading each file back and counting the paths shows that no call reused an earlier file.
  for (int i = 0; i < 20; ++i) {
    auto [path, err] = files::Base64File(files::Base64Encode("n" + std::to_string(i)), dir.str());
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(testkit::ReadFile(path), "n" + std::to_string(i));
    paths.insert(path);
  }
  EXPECT_EQ(paths.size(), 20u);
}

TEST(SafeName, CleanSplitFitEscape) {
  // Everything up to the last slash or backslash goes, so Windows paths are cut too. Invalid UTF-8
  // is replaced byte by byte: the overlong E0 80 AF becomes three U+FFFD. Control characters and
  // the marks that change text direction are removed, since "rtl", U+202E, "fdp.exe" could be
  // displayed with a misleading extension.
  struct Case {
    std::string client, want;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\a.txt", "a.txt"},
      {"ok-名字.pdf", "ok-名字.pdf"},
      {"bad\xC3(\xff.txt", "bad\xEF\xBF\xBD(\xEF\xBF\xBD.txt"},
      {"\xE0\x80\xAF overlong", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD overlong"},
      {"rtl\xE2\x80\xAE" "fdp.exe", "rtlfdp.exe"},
      {"iso\xE2\x81\xA6x\xE2\x81\xA9 \xD8\x9C", "isox "},
      {"c0\x01\x1f c1\xC2\x85 del\x7f", "c0 c1 del"},
  };
  for (const auto& c : cases) EXPECT_EQ(files::CleanName(c.client), c.want) << c.client;

  // The last dot splits the name, so "a.tar.gz" keeps ".tar" in its stem.
  EXPECT_EQ(files::SplitExtension("a.tar.gz"), (std::pair<std::string, std::string>{"a.tar", ".gz"}));
  EXPECT_EQ(files::SplitExtension("README"), (std::pair<std::string, std::string>{"README", ""}));
  EXPECT_EQ(files::SplitExtension("a." + std::string(40, 'x')).second, "") << "an over-long extension is stem";

  std::string stem;
  for (int i = 0; i < 150; ++i) stem += "é";  // two bytes each
  // The limit is 255 bytes, and "_123" with ".txt" takes 8, leaving 247 for the stem. "x" plus 123
  // two-byte letters fills that exactly; without the "x", 123 letters take 246 bytes and the name
  // ends up at 254.
  std::string fit = files::FitName("x" + stem, "_123", ".txt");
  EXPECT_EQ(fit.size(), 255u);
  fit = files::FitName(stem, "_123", ".txt");
  EXPECT_EQ(fit.size(), 254u) << "cut before a whole character";
  EXPECT_EQ(fit.substr(fit.size() - 8), "_123.txt");
  EXPECT_EQ(files::FitName("short", "_1", ".a"), "short_1.a");

  // The slash and the percent sign are escaped as well, so the result stays a single path segment
  // and an existing "%e" is not taken for an escape.
  EXPECT_EQ(files::EscapePathSegment("a b#c?d%e/f.txt"), "a%20b%23c%3Fd%25e%2Ff.txt");
  EXPECT_EQ(files::EscapePathSegment("名"), "%E5%90%8D");
}

// Runs TailLines on a temporary file holding `content`.
std::string Tail(const std::string& content, int n) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "log", content);
  int fd = open((dir / "log").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto [out, err] = files::TailLines(fd, n);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);  // positioned reads only
  close(fd);
  return out;
}

TEST(TailLines, Table) {
  // Blank lines count as lines, so "\n\n\n" with n = 2 gives two newlines. Asking for more lines
  // than there are returns the whole content.
  struct Case {
    std::string content;
    int n;
    std::string want;
  } cases[] = {
      {"a\nb\nc\n", 2, "b\nc\n"},
      // Without a final newline the unfinished line comes on top of the n.
      {"a\nb\nc", 2, "a\nb\nc"},
      {"a\nb\nc", 1, "b\nc"},
      {"a\nb\nc\n", 3, "a\nb\nc\n"},
      {"a\nb\nc\n", 10, "a\nb\nc\n"},
      {"", 5, ""},
      {"a\nb\n", 0, ""},
      {"a\nb", 0, "b"},
      {"\n\n\n", 2, "\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tail(c.content, c.n), c.want) << base::Quote(c.content) << " n=" << c.n;
}

TEST(TailLines, SpansBlocks) {
  std::string log, last500;
  for (int i = 1; i <= 10000; ++i) {
    std::string line = "line " + std::to_string(i) + " of the log, padded to span blocks\n";
    log += line;
    if (i > 9500) last500 += line;
  }
  // The expected text must be longer than three blocks, or the test would not show that pieces
  // from several reads are joined in order.
  ASSERT_GT(last500.size(), 3 * files::kTailBlock);
  EXPECT_EQ(Tail(log, 500), last500);
  // A newline exactly at a block boundary.
  std::string edge = std::string(files::kTailBlock - 1, 'x') + "\n" + std::string(10, 'y') + "\n";
  // The first line with its newline fills exactly one block. With n = 1 the result must begin just
  // after that newline, and with n = 2 it must reach back through the whole block to the start.
  EXPECT_EQ(Tail(edge, 1), std::string(10, 'y') + "\n");
  EXPECT_EQ(Tail(edge, 2), edge);
}

TEST(TailLines, BadDescriptor) {
  auto [out, err] = files::TailLines(-1, 3);
  EXPECT_TRUE(err);
}

}  // namespace
