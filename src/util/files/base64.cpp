/*
 * Encodes three bytes at a time into four characters, and decodes by gathering six-bit values in
 * an accumulator until four of them make three bytes. DecodeTable inverts the alphabet once and
 * keeps the result for later calls. Decoding errors carry an offset into the text as given, line
 * breaks included.
 */
#include "util/files/base64.h"

#include <array>

namespace files {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const std::array<int8_t, 256>& DecodeTable() {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    // -1 marks bytes outside the alphabet, since 0 is the value of 'A'.
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  return table;
}

base::Error Illegal(size_t at) { return base::Error::New("illegal base64 data at input byte " + std::to_string(at)); }
}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over: "M" becomes "TQ==" and "Ma" becomes "TWE=".
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::pair<std::string, base::Error> Base64Decode(std::string_view text) {
  const auto& table = DecodeTable();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;    // sextets in the current quantum
  int pads = 0;    // '=' seen in the current quantum
  size_t quantum_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // pads never goes back to zero, so padding ends the data: after "TQ==" only CR and LF may
    // follow.
    if (pads > 0) {
      // Only the rest of the padding may follow a '='.
      if (c != '=' || have + pads >= 4) return {"", Illegal(i)};
      ++pads;
      continue;
    }
    if (c == '=') {
      // One sextet is too short for a byte, so padding needs at least two before it.
      if (have < 2) return {"", Illegal(have == 0 ? i : quantum_start)};
      pads = 1;
      continue;
    }
    int v = table[c];
    if (v < 0) return {"", Illegal(i)};
    if (have == 0) quantum_start = i;
    acc = (acc << 6) | uint32_t(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  if (pads > 0) {
    // "TQ=" arrives here with 2 + 1 = 3: the text ended inside its padding.
    if (have + pads != 4) return {"", Illegal(text.size())};
    if (have == 2) {
      // Two sextets are 12 bits, one byte above four spare bits.
      out += static_cast<char>(acc >> 4);
    } else {
      // Three sextets are 18 bits, two bytes above two spare bits.
      out += static_cast<char>(acc >> 10);
      out += static_cast<char>((acc >> 2) & 0xFF);
    }
  } else if (have != 0) {
    return {"", Illegal(quantum_start)};
  }
  return {out, {}};
}

}  // namespace files
