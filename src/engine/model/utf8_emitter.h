#pragma once
// Turns the byte pieces of a token stream into whole UTF-8 characters, one
// callback per character. Bytes that can never become a character (a byte
// that starts none, or a sequence broken before its end) come out at once as
// one U+FFFD each, so nothing after them is held back; only a valid but still
// incomplete tail waits for the next piece. Finish turns a tail still waiting
// at the end into one U+FFFD. One instance per generation.
#include <functional>
#include <string>
#include <string_view>

namespace engine {

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

class Utf8Emitter {
 public:
  explicit Utf8Emitter(std::function<void(std::string_view)> emit) : emit_(std::move(emit)) {}
  void Push(std::string_view bytes);
  // Once, after the last Push.
  void Finish();
  const std::string& Pending() const { return pending_; }

  // What starts `s`: a whole character (its length), bytes that can never be
  // one (how many to replace with a single U+FFFD), or an incomplete but so
  // far valid sequence.
  struct Head {
    enum Kind { kChar, kInvalid, kIncomplete } kind;
    size_t len;
  };
  static Head Classify(std::string_view s);

 private:
  std::function<void(std::string_view)> emit_;
  std::string pending_;
};

}  // namespace engine
