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

std::vector<std::string> Emit(const std::vector<std::string>& pieces, std::string* pending = nullptr) {
  std::vector<std::string> out;
  Utf8Emitter e([&](std::string_view ch) { out.emplace_back(ch); });
  for (auto& p : pieces) e.Push(p);
  if (pending) *pending = e.Pending();
  return out;
}

TEST(Utf8Emitter, OneWholeCharacterPerCall) {
  using V = std::vector<std::string>;
  struct {
    V pieces, want;
    std::string pending;
  } cases[] = {
      {{"ab"}, {"a", "b"}, ""},
      {{"\xE4\xBD", "\xA0"}, {"你"}, ""},                       // split inside a 3-byte character
      {{"\xF0\x9F", "\x98", "\x80x"}, {"😀", "x"}, ""},         // 4 bytes over three pieces
      {{"\xEF\xBF\xBD"}, {"\xEF\xBF\xBD"}, ""},                 // a real U+FFFD is a character
      {{"a\xFF", "b", "你"}, {"a"}, "\xFF" "b你"},              // never a start byte: holds all back
      {{"\xE4\xBD"}, {}, "\xE4\xBD"},                           // incomplete at the end stays pending
      {{"\xC0\x80z"}, {}, "\xC0\x80z"},                         // overlong form is invalid
      {{"\xED\xA0\x80"}, {}, "\xED\xA0\x80"},                   // surrogate is invalid
  };
  for (auto& c : cases) {
    std::string pending;
    EXPECT_EQ(Emit(c.pieces, &pending), c.want);
    EXPECT_EQ(pending, c.pending);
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
