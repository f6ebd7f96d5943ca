/*
 * Guesses a media type from the first kSniffLen bytes. SniffContentType runs its tests in a fixed
 * order and returns at the first match: HTML and XML after leading white space, document prefixes
 * and byte-order marks, the masked table of BinarySigs, then MP4 and WebM. Data that matches none
 * of them is called text unless HasBinaryByte finds a control byte that rules it out. The helpers
 * check lengths before reading, so short or empty data needs no special care.
 */
#include "util/files/sniff.h"

#include <array>
#include <cstdint>

namespace files {
namespace {

// Vertical tab (0x0B) is not white space here; HasBinaryByte counts it as binary.
bool IsWS(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

std::string_view SkipWS(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && IsWS(d[i])) ++i;
  return d.substr(i);
}

// Pattern with a mask: a mask byte 0xDF folds ASCII case, 0x00 means "any".
bool MaskedMatch(std::string_view d, std::string_view pat, std::string_view mask) {
  // The mask must be as long as the pattern. It is applied to the data only, so a pattern byte
  // under a 0x00 mask must itself be 0x00.
  if (d.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i)
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pat[i]))
      return false;
  return true;
}

// substr clamps its length, so data shorter than p simply compares unequal.
bool Prefix(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

// An HTML tag opening the document, case-insensitive, followed by a space or '>'.
bool HtmlSig(std::string_view d, std::string_view tag) {
  // One byte beyond the tag is needed for the terminator. It also keeps "<B" from matching
  // "<BODY>", where the next byte is 'O'.
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = d[i], t = tag[i];
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). Only letters of the tag are folded,
    // because the same step would turn '<' (0x3C) into 0x1C.
    if (t >= 'A' && t <= 'Z') c &= 0xDF;
    if (c != t) return false;
  }
  unsigned char end = d[tag.size()];
  return end == ' ' || end == '>';
}

bool Mp4(std::string_view d) {
  if (d.size() < 12) return false;
  // The size of the first box, big-endian. The casts to uint8_t keep a negative char from
  // spreading its sign bits.
  uint32_t box = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) |
                 (uint32_t(uint8_t(d[2])) << 8) | uint32_t(uint8_t(d[3]));
  // The whole box must lie within the sniffed bytes, which also bounds the loop below.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Compatible brands follow in steps of four bytes; offsets 12 to 15 hold the minor version and
  // are passed over. A box of 24 bytes has brands at 16 and 20.
  for (size_t at = 16; at + 3 <= box; at += 4)
    if (d.substr(at, 3) == "mp4") return true;
  return false;
}

// An EBML header whose DocType element says "webm".
bool WebM(std::string_view d) {
  if (!Prefix(d, "\x1A\x45\xDF\xA3")) return false;
  size_t i = 4;
  while (i < d.size() && i < 38) {
    // 42 82 is the ID of the DocType element.
    if (i + 1 < d.size() && uint8_t(d[i]) == 0x42 && uint8_t(d[i + 1]) == 0x82) {
      i += 2;
      if (i >= d.size()) break;
      // The element size is a variable-length integer: its length is one
      // more than the leading zero bits of its first byte.
      size_t n = 1;
      // A first byte of 0x84 has its top bit set, so n stays 1; 0x40 gives 2.
      for (uint8_t mask = 0x80; n < 8 && n < d.size() && !(uint8_t(d[i]) & mask); mask >>= 1) ++n;
      i += n;
      // i now stands at the element's content, which needs four bytes to be compared.
      if (i + 4 > d.size()) break;
      if (d.substr(i, 4) == "webm") return true;
    }
    ++i;
  }
  return false;
}

// Escape (0x1B) is let through like tab, line feed, form feed and carriage return, so text with
// terminal colour codes stays text. Bytes from 0x80 up pass too.
bool HasBinaryByte(std::string_view d) {
  for (unsigned char c : d)
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return true;
  return false;
}

struct Sig {
  std::string_view pattern, mask, type;
};

// Exact signatures checked after the text-like ones, in the standard's order.
// The mp3-without-ID3 rule is left out: as published it can never match.
const std::array<Sig, 24>& BinarySigs() {
  using namespace std::string_view_literals;
  // The sv suffix keeps embedded zero bytes, where a plain C string would end at the first one.
  // "AIFF" and "AVI " are separate literals because their 'A' would otherwise be read as part of
  // the hex escape before it.
  static const std::array<Sig, 24> sigs = {{
      {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
      {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
      {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
      {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
      {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
      {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
      {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
      {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
      {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
      // Fonts (the standard's font patterns).
      {"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, "font/ttf"},
      {"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, "font/otf"},
      {"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, "font/collection"},
      {"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff"},
      {"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff2"},
      // Archives.
      {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "\xFF\xFF\xFF\xFF"sv, "application/wasm"},
  }};
  return sigs;
}

}  // namespace

std::string SniffContentType(std::string_view data) {
  std::string_view d = data.substr(0, kSniffLen);

  // Only the HTML and XML tests look past leading blanks; the other signatures must start at the
  // first byte and therefore use d.
  std::string_view t = SkipWS(d);
  static constexpr std::string_view kHtmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto tag : kHtmlTags)
    if (HtmlSig(t, tag)) return "text/html; charset=utf-8";
  if (Prefix(t, "<?xml")) return "text/xml; charset=utf-8";
  if (Prefix(d, "%PDF-")) return "application/pdf";
  if (Prefix(d, "%!PS-Adobe-")) return "application/postscript";
  // UTF-16 text often contains zero bytes, which HasBinaryByte would take for binary, so the
  // byte-order marks are tested earlier.
  if (Prefix(d, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (Prefix(d, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (Prefix(d, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  for (const Sig& s : BinarySigs())
    if (MaskedMatch(d, s.pattern, s.mask)) return std::string(s.type);
  if (Mp4(d)) return "video/mp4";
  if (WebM(d)) return "video/webm";

  // Empty data has no binary byte and so comes out as text.
  if (!HasBinaryByte(d)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace files
