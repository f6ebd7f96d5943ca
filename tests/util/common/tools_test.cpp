/*
 * Checks the common helpers: base-62 numbers, Chinese text detection, control code names,
 * Windows-1252 conversion, path checks, the local address and UUIDs. Most tests walk a table of
 * inputs and expected results; others compare with an independent source, such as a plain digit
 * loop or the system's iconv. The address test without a network runs this same binary again
 * inside a new network namespace and reads the address from its output.
 */
#include <arpa/inet.h>
#include <iconv.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "util/common/base62.h"
#include "util/common/net.h"
#include "util/common/path.h"
#include "util/common/text.h"
#include "util/common/uuid.h"

namespace {

mpz_class FromBytes(const std::string& bytes) {
  mpz_class n;
  // The bytes are read as one number, most significant first: "hi" is 104 * 256 + 105 = 26729,
  // with base-62 digits 6, 59 and 7, which the alphabet writes as "gXh".
  mpz_import(n.get_mpz_t(), bytes.size(), 1, 1, 1, 0, bytes.data());
  return n;
}

TEST(Base62, EncodeTable) {
  struct Case {
    mpz_class n;
    const char* want;
  } cases[] = {{0, "a"}, {25, "z"}, {26, "0"}, {35, "9"}, {36, "A"}, {61, "Z"}, {62, "ba"},
               {FromBytes("hi"), "gXh"}};
  for (const auto& c : cases) EXPECT_EQ(util::Base62Encode(c.n), c.want) << c.n.get_str();
}

TEST(Base62, RoundTripBeyondMachineWords) {
  mpz_class big;
  mpz_ui_pow_ui(big.get_mpz_t(), 2, 300);
  big -= 12345;
  auto [back, err] = util::Base62Decode(util::Base62Encode(big));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(back, big);
}

// The digit-by-digit conversion, as a reference for GMP's.
std::string SlowEncode(mpz_class n) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  while (n > 0) {
    // The call stores the quotient back in n and returns the remainder, so digits come out lowest
    // first and are reversed at the end. 62 yields "a", then "b", hence "ba". Zero gives an empty
    // string here, whereas Base62Encode gives "a".
    out += alphabet[mpz_fdiv_q_ui(n.get_mpz_t(), n.get_mpz_t(), 62)];
  }
  return std::string(out.rbegin(), out.rend());
}

TEST(Base62, LargeNumbersMatchTheDigitByDigitResult) {
  gmp_randclass rng(gmp_randinit_default);
  // A fixed seed makes each run test the same numbers, so a failure can be repeated.
  rng.seed(62);
  mpz_class mid = rng.get_z_bits(20000);
  EXPECT_EQ(util::Base62Encode(mid), SlowEncode(mid));
  // A megabyte each way: subquadratic, so this is quick.
  mpz_class big = rng.get_z_bits(8 << 20);
  std::string text = util::Base62Encode(big);
  auto [back, err] = util::Base62Decode(text);
  ASSERT_FALSE(err);
  EXPECT_EQ(back, big);
  // GMP would skip blanks; the alphabet check comes first.
  EXPECT_EQ(util::Base62Decode("ab c").second.message(), "invalid character:  ");
}

TEST(Base62, Decode) {
  auto [v, err] = util::Base62Decode("ba");
  EXPECT_FALSE(err);
  EXPECT_EQ(v, 62);
  auto [zero, err0] = util::Base62Decode("");
  EXPECT_FALSE(err0);
  EXPECT_EQ(zero, 0);

  struct Bad {
    const char* text;
    const char* msg;
  } bad[] = {{"a-b", "invalid character: -"},
             {"ab你c", "invalid character: 你"},
             {"ab\xff", "invalid character: \xEF\xBF\xBD"}};
  // The message names the whole offending character, not its first byte; a byte that is not valid
  // UTF-8 appears as U+FFFD.
  for (const auto& b : bad) {
    auto [_, e] = util::Base62Decode(b.text);
    EXPECT_EQ(e.message(), b.msg) << b.text;
  }
}

TEST(IsMostlyChinese, Table) {
  // Chinese characters must make up at least half of the characters that count. In "   你 ... a"
  // just 你 and a count, so 1 of 2 passes, while "12你" is 1 of 3 and fails.
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"你好abc", false},      // 2 of 5
      {"你好ab", true},        // exactly half
      {"!!!", false},          // nothing counted
      {"", false},
      {"你好，世界！", true},  // full-width punctuation counts for neither
      {"   你 ... a", true},
      {"12你", false},         // digits count
      {"١٢你", false},         // so do non-ASCII digits (category N)
      {"〇一", true},          // U+3007 is a Han-script number
      {"Ωλ你", false},         // Greek letters count
  };
  for (const auto& c : cases) EXPECT_EQ(util::IsMostlyChinese(c.text), c.want) << c.text;
}

TEST(GetAsciCtrlM, AllCodes) {
  auto m = util::GetAsciCtrlM();
  // 33 entries are the codes 0 to 31 plus 127; the space, 32, must stay out.
  EXPECT_EQ(m.size(), 33u);
  std::pair<int, const char*> picks[] = {{0, "NUL"}, {9, "TAB"}, {10, "LF"}, {13, "CR"},
                                         {27, "ESC"}, {31, "US"}, {127, "DEL"}};
  for (auto [code, name] : picks) EXPECT_EQ(m[code], name) << code;
  EXPECT_EQ(m.count(32), 0u);
}

TEST(Win1252ToUTF8, MatchesTheSystemCodec) {
  auto [euro, e1] = util::Win1252ToUTF8("\x80");
  EXPECT_FALSE(e1);
  EXPECT_EQ(euro, "\u20AC");
  auto [undef, e2] = util::Win1252ToUTF8("\x81\x8D\x8F\x90\x9D");
  EXPECT_EQ(undef, "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD");

  // Every assigned byte against glibc's table.
  iconv_t cd = iconv_open("UTF-8", "CP1252");
  ASSERT_NE(cd, (iconv_t)-1);
  for (int b = 0; b < 256; ++b) {
    // These five bytes have no character in the code page, so there is nothing to compare; their
    // U+FFFD result is checked above.
    if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) continue;
    char in = static_cast<char>(b), out[8];
    char* ip = &in;
    char* op = out;
    size_t il = 1, ol = sizeof out;
    ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), (size_t)-1) << b;
    // iconv moves op past what it wrote, so op - out is the length of the converted character.
    EXPECT_EQ(util::Win1252ToUTF8(std::string(1, in)).first, std::string(out, op - out)) << b;
  }
  iconv_close(cd);
}

TEST(FPExists, Table) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "f", "x");
  std::filesystem::create_symlink(dir.path(), dir / "link-to-dir");
  // The kind must match as well as the existence: "f" passes as a file but not as a directory.
  // Links are followed, so a link to a directory counts as one.
  struct Case {
    std::string path;
    bool is_dir, want;
  } cases[] = {
      {dir.str(), true, true},          {dir.str(), false, false},
      {(dir / "f").string(), false, true}, {(dir / "f").string(), true, false},
      {(dir / "none").string(), false, false}, {(dir / "none").string(), true, false},
      {(dir / "link-to-dir").string(), true, true},
      {(dir / "f/below").string(), false, false},  // not a directory on the way
  };
  for (const auto& c : cases) EXPECT_EQ(util::FPExists(c.path, c.is_dir), c.want) << c.path << " " << c.is_dir;
}

bool IsIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

TEST(GetLocalIP, GivesAnIPv4Address) { EXPECT_TRUE(IsIPv4(util::GetLocalIP())) << util::GetLocalIP(); }

// Run inside a fresh network namespace (only a downed loopback) by the test below.
TEST(GetLocalIP, InsideEmptyNetworkNamespace) {
  // Without the variable this test skips itself in an ordinary run, where the machine's real
  // address would be printed.
  if (!std::getenv("ZARU_IN_EMPTY_NETNS")) GTEST_SKIP() << "only run by WithoutNetworkIsLoopback";
  std::printf("LOCALIP=%s\n", util::GetLocalIP().c_str());
}

TEST(GetLocalIP, WithoutNetworkIsLoopback) {
  // A harmless command is tried first, so a system that forbids user namespaces skips the test
  // instead of failing it.
  auto probe = testkit::RunProgram({"/usr/bin/unshare", "-rn", "/bin/true"});
  if (probe.status != 0) GTEST_SKIP() << "no user namespaces here: " << probe.err;
  // The link is resolved here because inside the child /proc/self/exe would name unshare, not this
  // test binary.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  auto r = testkit::RunProgram(
      {"/usr/bin/unshare", "-rn", self, "--gtest_filter=GetLocalIP.InsideEmptyNetworkNamespace"},
      {"ZARU_IN_EMPTY_NETNS=1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("LOCALIP=127.0.0.1\n"), std::string::npos) << r.out;
}

TEST(NewUUIDv4, CanonicalVersion4AndFresh) {
  // The fixed 4 is the version digit, and [89ab] holds the variant, whose top two bits are 10.
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string u = util::NewUUIDv4();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
