#pragma once
// Turns the byte pieces of a token stream into whole UTF-8 characters, one
// callback per character. An incomplete or invalid sequence at the front stays
// pending (an invalid one for good, holding back all that follows); what is
// still pending at the end is dropped. One instance per generation.
#include <functional>
#include <string>
#include <string_view>

namespace engine {

class Utf8Emitter {
 public:
  explicit Utf8Emitter(std::function<void(std::string_view)> emit) : emit_(std::move(emit)) {}
  void Push(std::string_view bytes);
  const std::string& Pending() const { return pending_; }

  // Length of the valid character at the start of `s`, or 0 when the bytes
  // there are incomplete or can never form one.
  static size_t ValidPrefixLen(std::string_view s);

 private:
  std::function<void(std::string_view)> emit_;
  std::string pending_;
};

}  // namespace engine
