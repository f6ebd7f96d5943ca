#pragma once
// Error values in the style the whole program uses: a default-constructed Error
// means success; a set Error carries a message and, when it wraps another error
// with "%w", that inner error for inspection with Is().
#include <memory>
#include <string>
#include <string_view>

namespace base {

class Error {
 public:
  Error() = default;
  // A new error with this message and no inner error.
  static Error New(std::string message);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }
  // The message text; empty for success.
  const std::string& message() const;
  // The wrapped error, or success when none.
  Error Unwrap() const;
  // True when this error or any error it wraps is `target` (same identity).
  bool Is(const Error& target) const;

  bool operator==(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
  friend Error Wrap(std::string_view format, const Error& inner);
};

// Replaces the first "%w" or "%v" in `format` with the inner error's message.
// "%w" keeps the inner error reachable through Unwrap/Is; "%v" does not.
// Wrapping success yields success.
Error Wrap(std::string_view format, const Error& inner);

// Go's %q: the text in double quotes with backslash escapes, invalid UTF-8 as \x.
std::string Quote(std::string_view text);

}  // namespace base
