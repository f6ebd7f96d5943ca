/*
 * Pins the byte format of the stored records and the limits of what the decoder accepts. A stream
 * is a row of messages, each led by its length: a definition names the fields under a negative
 * type number, and a value follows under the same number made positive. The encoders are compared
 * with bytes written by hand, and the decoder gets their output, a stream built with other fields
 * and types, broken streams and randomly changed ones. Hex and Bytes turn bytes into readable text
 * and back.
 */
#include "core/store/record_codec.h"

#include <gtest/gtest.h>

#include <random>

namespace store {
namespace {

std::string Hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a byte of 0x80 or more could otherwise be negative and give a bad index
  // after the shift.
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Bytes from a mix of hex pairs and quoted ASCII, e.g. `37 FF "ab" 00`.
std::string Bytes(std::string_view spec) {
  std::string out;
  for (size_t i = 0; i < spec.size();) {
    if (spec[i] == ' ') {
      ++i;
    } else if (spec[i] == '"') {
      // Quoted text is taken as it stands up to the next quote; there is no escape for a quote
      // inside it.
      size_t j = spec.find('"', i + 1);
      out.append(spec.substr(i + 1, j - i - 1));
      i = j + 1;
    } else {
      out += static_cast<char>(std::stoi(std::string(spec.substr(i, 2)), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

const std::string kModelDef = Bytes(
    R"(37 FF 81 03 01 01 09 "ModelFile" 01 FF 82 00 01 03 01 04 "GGUF" 01 0C 00 01 06 "MMProj" 01 0C 00 01 07 "WHISPER" 01 0C 00 00 00)");
const std::string kDiffusionDef = Bytes(
    R"(35 FF 81 03 01 01 0D "DiffusionFile" 01 FF 82 00 01 03 01 05 "MODEL" 01 0C 00 01 03 "VAE" 01 0C 00 01 03 "LLM" 01 0C 00 00 00)");

TEST(RecordCodec, WritesTheDocumentedBytes) {
  // The leading 0x37 says that 55 bytes follow, which makes 56 with the length byte. Other tests
  // cut the stream at this offset.
  ASSERT_EQ(kModelDef.size(), 56u);
  ASSERT_EQ(kDiffusionDef.size(), 54u);

  std::string both = EncodeModelFile({"/m/a.gguf", "", "/m/w.bin"});
  // 0x18 is 24: type number 2, first field 2 + 9, last field 2 + 8, end mark 1. The number before
  // a field is the step from the last one written, so skipping the empty middle field makes the
  // step 2.
  EXPECT_EQ(Hex(both), Hex(kModelDef + Bytes(R"(18 FF 82 01 09 "/m/a.gguf" 02 08 "/m/w.bin" 00)")));
  EXPECT_EQ(both.size() - kModelDef.size(), 25u);

  // A record with all fields empty still has a value message, made of the type number and the end
  // mark.
  EXPECT_EQ(Hex(EncodeModelFile({})), Hex(kModelDef + Bytes("03 FF 82 00")));
  EXPECT_EQ(Hex(EncodeModelFile({"/x.gguf", "", ""})), Hex(kModelDef + Bytes(R"(0C FF 82 01 07 "/x.gguf" 00)")));
  EXPECT_EQ(Hex(EncodeDiffusionFile({"", "v", ""})), Hex(kDiffusionDef + Bytes(R"(06 FF 82 02 01 "v" 00)")));
}

TEST(RecordCodec, IntegerForms) {
  struct Case {
    int64_t v;
    // A value v of zero or more is stored as 2v and a negative one as 2(-v) - 1, so 65 becomes 130
    // and -65 becomes 129. Results below 128 take one byte. Larger ones are led by a byte that
    // tells their size, FF for one byte and FE for two: 200 becomes 400, which is FE 01 90.
    const char* hex;
  } cases[] = {{6, "0C"}, {65, "FF 82"}, {-65, "FF 81"}, {-1, "01"}, {63, "7E"}, {64, "FF 80"}, {200, "FE 01 90"}};
  for (const auto& c : cases) {
    std::string out;
    PutInt(out, c.v);
    EXPECT_EQ(Hex(out), c.hex) << c.v;
  }
  std::string u;
  PutUint(u, 130);
  PutUint(u, 127);
  PutUint(u, 256);
  EXPECT_EQ(Hex(u), "FF 82 7F FE 01 00");
}

TEST(RecordCodec, RoundTripsLongAndNonAsciiTexts) {
  // The lengths 305 and 130 need the two-byte and the one-byte long form, which the short paths in
  // the other tests do not reach.
  core::ModelFile in{std::string(300, 'a') + ".gguf", "/模型/投影.gguf", std::string(130, 'w')};
  core::ModelFile out;
  ASSERT_FALSE(DecodeModelFile(EncodeModelFile(in), &out));
  EXPECT_EQ(out, in);
  core::DiffusionFile d;
  ASSERT_FALSE(DecodeDiffusionFile(EncodeDiffusionFile({"m", "v", "l"}), &d));
  EXPECT_EQ(d, (core::DiffusionFile{"m", "v", "l"}));
}

TEST(RecordCodec, AcceptsAnotherTypeNumber) {
  std::string s = EncodeTextRecord(ModelFileType(), {"/a", "/p", ""}, 66);
  // The definition carries -66, which is stored as 2 * 66 - 1 = 131, or 0x83.
  EXPECT_EQ(Hex(s.substr(0, 3)), "37 FF 83");
  core::ModelFile out;
  ASSERT_FALSE(DecodeModelFile(s, &out)) << Hex(s);
  EXPECT_EQ(out, (core::ModelFile{"/a", "/p", ""}));
  // The smallest user number is accepted too.
  ASSERT_FALSE(DecodeModelFile(EncodeTextRecord(ModelFileType(), {"/b", "", ""}, 64), &out));
  EXPECT_EQ(out.GGUF, "/b");
}

// A writer whose record has other fields, in another order, with nested types.
std::string ForeignStream() {
  auto message = [](const std::string& body) {
    std::string m;
    PutUint(m, body.size());
    return m + body;
  };
  auto common = [](const std::string& name, int64_t id) {
    std::string c = "\x01";
    PutText(c, name);
    c += '\x01';
    PutInt(c, id);
    // Adding a char appends a real zero byte; the string literal "\x00" would add nothing.
    return c + '\x00';
  };
  auto field = [](const std::string& name, int64_t id) {
    std::string f = "\x01";
    PutText(f, name);
    f += '\x01';
    PutInt(f, id);
    return f + '\x00';
  };
  std::string out;
  // type 70: slice of text
  std::string t70;
  PutInt(t70, -70);
  // The first byte selects the kind of type: 2 for this slice, 4 for the map and 3 for the record
  // below.
  t70 += "\x02\x01" + common("", 70) + "\x01";
  PutInt(t70, 6);
  // The explicit length is needed because the literal would otherwise end at its first zero.
  t70 += std::string("\x00\x00", 2);
  out += message(t70);
  // type 71: map text -> int
  std::string t71;
  PutInt(t71, -71);
  t71 += "\x04\x01" + common("", 71) + "\x01";
  PutInt(t71, 6);
  t71 += '\x01';
  PutInt(t71, 2);
  t71 += std::string("\x00\x00", 2);
  out += message(t71);
  // type 90: the record
  std::string t90;
  PutInt(t90, -90);
  // The final 6 is the number of fields that follow and must match the list below.
  t90 += "\x03\x01" + common("Settings", 90) + "\x01\x06";
  t90 += field("Count", 2) + field("WHISPER", 6) + field("Tags", 70) + field("GGUF", 6) + field("Weights", 71) +
         field("Any", 8);
  t90 += std::string("\x00\x00", 2);
  out += message(t90);
  std::string v;
  PutInt(v, 90);
  // Each field is present in this value, so each step is 1.
  v += '\x01';
  PutInt(v, -12345);  // Count
  v += '\x01';
  PutText(v, "/w.bin");  // WHISPER
  v += '\x01';
  PutUint(v, 2);
  PutText(v, "x");
  PutText(v, "yy");  // Tags
  v += '\x01';
  PutText(v, "/g.gguf");  // GGUF
  v += '\x01';
  PutUint(v, 1);
  PutText(v, "k");
  PutInt(v, 7);  // Weights
  v += '\x01';
  PutText(v, "main.T");  // Any: a named concrete value carried with its length
  PutInt(v, 6);
  // The outer length of 3 covers the inner length byte and "hi", so a reader can skip the value
  // without knowing its type.
  PutText(v, std::string("\x02hi", 3));
  v += '\x00';
  out += message(v);
  return out;
}

TEST(RecordCodec, MatchesByNameAndSkipsUnknownFields) {
  // The old texts show that decoding replaces the whole record: the middle field does not occur in
  // the stream and must end up empty.
  core::ModelFile out{"old", "old", "old"};
  ASSERT_FALSE(DecodeModelFile(ForeignStream(), &out));
  EXPECT_EQ(out, (core::ModelFile{"/g.gguf", "", "/w.bin"}));
}

TEST(RecordCodec, RejectsMalformedStreams) {
  std::string good = EncodeModelFile({"/m/a.gguf", "", "/m/w.bin"});
  std::string value = good.substr(56);
  std::string wrong_kind = kModelDef;  // GGUF declared as int
  // Index 29 is the type byte right after the name GGUF. 0x04 is the stored form of type 2, the
  // integer, where 0x0C stood for type 6, text.
  wrong_kind[29] = '\x04';
  // Each row breaks one rule. "length past end" announces 0x7F = 127 bytes where two follow, 0xF7
  // announces a nine-byte integer, and the index row steps 4 fields into a record of 3.
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"zero", std::string(1, '\0')},
      {"definition only", kModelDef},
      {"value first", value + kModelDef},
      {"type number 63", EncodeTextRecord(ModelFileType(), {"/a", "", ""}, 63)},
      {"defined twice", kModelDef + kModelDef + value},
      {"trailing byte", good + "x"},
      {"length past end", Bytes("7F FF 81")},
      {"nine-byte integer", Bytes("F7 01 02 03 04 05 06 07 08 09")},
      {"field index past end", kModelDef + Bytes("04 FF 82 04 00")},
      {"field of another kind", wrong_kind + Bytes("04 FF 82 01 02")},
      {"no matching field", EncodeTextRecord({"Other", {"X"}}, {"1"})},
      {"text", "just some text that happens to be stored here"},
  };
  for (const auto& c : cases) {
    core::ModelFile out;
    base::Error e = DecodeModelFile(c.data, &out);
    EXPECT_TRUE(e) << c.name;
    // The shared "record: " start matters to callers, since the store's own open error carries it
    // on.
    EXPECT_EQ(e.message().rfind("record: ", 0), 0u) << c.name << ": " << e.message();
  }
  // Every truncation of a valid stream fails cleanly.
  for (size_t n = 0; n < good.size(); ++n) {
    core::ModelFile out;
    EXPECT_TRUE(DecodeModelFile(good.substr(0, n), &out)) << n;
  }
}

TEST(RecordCodec, SurvivesRandomBytes) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(42);
  // The foreign stream is the base because it leads the decoder through nested types and skipped
  // fields as well.
  std::string base = ForeignStream();
  for (int i = 0; i < 5000; ++i) {
    std::string s = base;
    int flips = 1 + rng() % 4;
    // One to four bytes are replaced. A position may be hit twice or receive its old value, so a
    // changed stream may still be valid and the result is not checked.
    for (int k = 0; k < flips; ++k) s[rng() % s.size()] = static_cast<char>(rng());
    core::ModelFile out;
    (void)DecodeModelFile(s, &out);  // must neither crash nor hang
  }
}

}  // namespace
}  // namespace store
