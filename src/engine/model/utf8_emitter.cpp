#include "engine/model/utf8_emitter.h"

namespace engine {

Utf8Emitter::Head Utf8Emitter::Classify(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {Head::kChar, 1};
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {Head::kInvalid, 1};
  }
  // the maximal valid prefix of a broken sequence becomes one replacement;
  // the byte that broke it starts afresh
  for (size_t i = 1; i < n; i++) {
    if (i >= s.size()) return {Head::kIncomplete, i};
    unsigned char lo_i = i == 1 ? lo : 0x80, hi_i = i == 1 ? hi : 0xBF;
    if (b(i) < lo_i || b(i) > hi_i) return {Head::kInvalid, i};
  }
  return {Head::kChar, n};
}

void Utf8Emitter::Push(std::string_view bytes) {
  pending_.append(bytes);
  size_t at = 0;
  while (at < pending_.size()) {
    Head h = Classify(std::string_view(pending_).substr(at));
    if (h.kind == Head::kIncomplete) break;
    emit_(h.kind == Head::kChar ? std::string_view(pending_).substr(at, h.len) : kReplacementChar);
    at += h.len;
  }
  pending_.erase(0, at);
}

void Utf8Emitter::Finish() {
  if (pending_.empty()) return;
  pending_.clear();
  emit_(kReplacementChar);
}

}  // namespace engine
