/*
 * Builds error values as shared chains of immutable nodes and quotes text for use in messages.
 * Each node holds a message and a pointer to its cause; Wrap puts a new node on top of an existing
 * chain, while Unwrap and Is follow the cause pointers down. Copies of an Error share one node,
 * which is what gives an error its identity. Quote works apart from the chain and relies on
 * ValidRuneLen to tell whole UTF-8 sequences from stray bytes.
 */
#include "core/base/error.h"

#include <cstdio>

namespace base {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr}));
}

const std::string& Error::message() const {
  // Success has no node, so a static string gives the returned reference something that outlives
  // the call.
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

Error Error::Unwrap() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // Nodes are compared by address, so two errors with equal text do not match. For a success value
  // the loop never runs and the answer is false.
  for (auto r = rep_; r; r = r->cause)
    if (r == target.rep_) return true;
  return false;
}

Error Wrap(std::string_view format, const Error& inner) {
  // Passing success through lets callers wrap a result without testing it first.
  if (!inner) return Error();
  std::string out;
  bool keep = false, done = false;
  for (size_t i = 0; i < format.size(); ++i) {
    // Needing a following character keeps a trailing '%' as plain text. Once one verb is replaced,
    // later ones are copied literally.
    if (!done && format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 'w' || format[i + 1] == 'v')) {
      keep = format[i + 1] == 'w';
      out += inner.message();
      ++i;
      done = true;
    } else {
      out += format[i];
    }
  }
  return Error(std::make_shared<const Error::Rep>(Error::Rep{std::move(out), keep ? inner.rep_ : nullptr}));
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t ValidRuneLen(std::string_view s, size_t i) {
  unsigned char c = s[i];
  // The lead byte's high bits give the length: 0xE2 >> 4 is 14, so three bytes.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, surrogates and values past Unicode's end. The bytes C0 80 decode to 0,
  // below the two-byte minimum 0x80.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}
}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t n = ValidRuneLen(s, i);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      // Skips one byte, so the next may still start a valid sequence.
      ++i;
      continue;
    }
    if (n > 1) {
      // Runes Go does not count as printable and that break JavaScript or
      // JSON readers: C1 controls, the line and paragraph separators, BOM.
      uint32_t cp = n == 2 ? ((c & 0x1F) << 6) | (s[i + 1] & 0x3F)
                  : n == 3 ? ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F)
                           : 0x10000;
      // Four-byte sequences carry 0x10000 here, which matches none of these tests, so they are
      // copied unchanged.
      if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
        std::snprintf(buf, sizeof buf, "\\u%04x", cp);
        out += buf;
        i += n;
        continue;
      }
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace base
