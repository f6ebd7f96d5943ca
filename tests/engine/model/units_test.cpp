// Pure parts of the engine: context sizing, character emission, templating.
#include <gtest/gtest.h>

#include "engine/model/ctx_size.h"
#include "engine/model/engine.h"
#include "engine/model/media.h"
#include "engine/model/utf8_emitter.h"

namespace engine {
namespace {

TEST(CtxSize, FromFreeMemory) {
  struct {
    uint64_t free;
    uint32_t want;
  } cases[] = {
      {68719476736ull, 32768},  // 64 GiB
      {20971520, 8192},         // 20 MiB
      {0, 8192},                // unreadable
      {104857600, 28160},       // 100 MiB, used unchanged
      {122016116, 32767},
      {122016117, 32768},
  };
  for (auto& c : cases) EXPECT_EQ(CtxForFreeMemory(c.free), c.want) << c.free;
  EXPECT_GT(FreeMemoryBytes(), 0u);
}

// The characters emitted for `pieces`, with Finish called when `finish`.
std::vector<std::string> Emit(const std::vector<std::string>& pieces, bool finish, std::string* pending = nullptr) {
  std::vector<std::string> out;
  Utf8Emitter e([&](std::string_view ch) { out.emplace_back(ch); });
  for (auto& p : pieces) e.Push(p);
  if (pending) *pending = e.Pending();
  if (finish) e.Finish();
  return out;
}

TEST(Utf8Emitter, WholeCharactersAndReplacementsNeverHoldBack) {
  using V = std::vector<std::string>;
  const std::string R = "\xEF\xBF\xBD";
  struct {
    V pieces, want;
    std::string pending;  // before Finish
    V finished;           // after Finish
  } cases[] = {
      {{"ab"}, {"a", "b"}, "", {"a", "b"}},
      {{"\xE4\xBD", "\xA0"}, {"你"}, "", {"你"}},                    // split inside a 3-byte character
      {{"\xF0\x9F", "\x98", "\x80x"}, {"😀", "x"}, "", {"😀", "x"}},   // 4 bytes over three pieces
      {{"\xEF\xBF\xBD"}, {R}, "", {R}},                              // a real U+FFFD is a character
      {{"a\xFF", "b", "你"}, {"a", R, "b", "你"}, "", {"a", R, "b", "你"}},  // never a start byte
      {{"\x80\xBF"}, {R, R}, "", {R, R}},                            // lone continuation bytes
      {{"\xC0\x80z"}, {R, R, "z"}, "", {R, R, "z"}},                 // overlong form
      {{"\xED\xA0\x80"}, {R, R, R}, "", {R, R, R}},                 // surrogate
      {{"\xE4\xBD", "x"}, {R, "x"}, "", {R, "x"}},                   // broken sequence: one replacement
      {{"\xF0\x9F\x98", "\xE4\xBD\xA0"}, {R, "你"}, "", {R, "你"}},  // the breaking byte starts afresh
      {{"\xE4\xBD"}, {}, "\xE4\xBD", {R}},                          // incomplete at the end: one replacement
      {{"ok\xF0\x9F\x98"}, {"o", "k"}, "\xF0\x9F\x98", {"o", "k", R}},
  };
  for (auto& c : cases) {
    std::string pending;
    EXPECT_EQ(Emit(c.pieces, false, &pending), c.want) << c.pieces[0];
    EXPECT_EQ(pending, c.pending) << c.pieces[0];
    EXPECT_EQ(Emit(c.pieces, true), c.finished) << c.pieces[0];
  }
}

TEST(ChatTemplate, RendersAndGrowsItsBuffer) {
  std::string out;
  ASSERT_FALSE(chatTemplate(true, "chatml", {{"system", "S"}, {"user", "U"}}, &out));
  EXPECT_EQ(out, "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n");
  ASSERT_FALSE(chatTemplate(false, "chatml", {{"system", "S"}}, &out));
  EXPECT_EQ(out, "<|im_start|>system\nS<|im_end|>\n");
  ASSERT_FALSE(chatTemplate(true, "chatml", {}, &out));
  EXPECT_EQ(out, "");
  std::string big(5000, 'x');
  ASSERT_FALSE(chatTemplate(false, "chatml", {{"user", big}}, &out));
  EXPECT_EQ(out, "<|im_start|>user\n" + big + "<|im_end|>\n");
  EXPECT_TRUE(chatTemplate(true, "no such template {{", {{"user", "U"}}, &out));
}

TEST(Media, MarkerTexts) {
  EXPECT_EQ(MediaMarkers(1, "<M>"), "\\n<M>\\n");
  EXPECT_EQ(MediaMarkers(3, "<M>"),
            "\\n【Image 1】\\n<M>\\n"
            "\\n【Image 2】\\n<M>\\n"
            "\\n【Image 3】\\n<M>\\n");
}

}  // namespace
}  // namespace engine
