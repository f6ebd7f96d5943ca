/*
 * Names a content type in two separate ways, from the first bytes of a body or from a file
 * extension. The byte tests run in a fixed order and the first hit wins: HTML tags after leading
 * white space, an XML declaration, fixed signatures, RIFF and ISO media containers, then a scan
 * for control bytes that tells binary from text. The extension lookup uses a table that is built
 * on first use and only read afterwards, so concurrent callers need no lock.
 */
#include "eatx/sniff.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace eatx {
namespace {

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// `sig` must be written in upper case: only the data byte is folded, so a lower-case letter in a
// signature could not match.
bool HasPrefixCI(std::string_view data, std::string_view sig) {
  if (data.size() < sig.size()) return false;
  for (size_t i = 0; i < sig.size(); i++)
    if (std::toupper(static_cast<unsigned char>(data[i])) != static_cast<unsigned char>(sig[i])) return false;
  return true;
}


}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  size_t ws = 0;
  while (ws < data.size() && IsWS(data[ws])) ws++;
  std::string_view lead = data.substr(ws);
  static const char* kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                                "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (const char* sig : kHtml) {
    std::string_view s(sig);
    // A tag counts only when a space or '>' follows. "<broken>" passes the prefix test for "<B"
    // and "<BR", but the next bytes are 'r' and 'o', so it is not HTML. The strict size test keeps
    // the read of that next byte in range.
    if (HasPrefixCI(lead, s) && lead.size() > s.size()) {
      unsigned char next = lead[s.size()];
      if (next == ' ' || next == '>') return "text/html; charset=utf-8";
    }
  }
  if (lead.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  struct Exact {
    std::string_view sig, type;
  };
  // Signatures that contain a zero byte state their length, because a view made from a plain
  // literal ends at the first zero.
  static const Exact kExact[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"ID3", "audio/mpeg"},
      {std::string_view("OggS\x00", 5), "application/ogg"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"Rar!\x1A\x07", "application/x-rar-compressed"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  };
  // From here on the tests look at `data`, not `lead`, so white space before a signature prevents
  // a match.
  for (const auto& e : kExact)
    if (data.substr(0, e.sig.size()) == e.sig) return std::string(e.type);
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF") {
    auto kind = data.substr(8, 4);
    if (kind == "WEBP") return "image/webp";
    if (kind == "WAVE") return "audio/wave";
    if (kind == "AVI ") return "video/avi";
  }
  if (data.size() >= 12 && data.substr(4, 4) == "ftyp") {
    // ISO media: a box size, "ftyp", then brands; mp4 brands start with "mp4"
    // or are one of the common ones.
    uint32_t box = (uint8_t(data[0]) << 24) | (uint8_t(data[1]) << 16) | (uint8_t(data[2]) << 8) | uint8_t(data[3]);
    // A size field of 24 reads the brands at offsets 8, 16 and 20; offset 12 is the minor version,
    // not a brand. A box that reaches past the 512-byte sample is not examined.
    if (box % 4 == 0 && box <= data.size()) {
      for (size_t i = 8; i + 3 <= box; i += 4) {
        if (i == 12) continue;
        if (data.substr(i, 3) == "mp4") return "video/mp4";
      }
    }
  }
  // Tab, line feed, form feed, carriage return and escape pass as text, and so do bytes from 0x80
  // up. Empty input reaches the end and is text too.
  for (unsigned char c : data)
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

namespace {

std::map<std::string, std::string> LoadTypes() {
  std::map<std::string, std::string> t = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // If the file cannot be opened the loop does not run and the built-in entries stand alone.
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    std::string type, ext;
    if (!(ss >> type)) continue;
    if (type.rfind("text/", 0) == 0 && type.find("charset") == std::string::npos) type += "; charset=utf-8";
    while (ss >> ext) t.emplace("." + ext, type);  // built-in entries win
  }
  return t;
}

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  // The language makes this initialization happen once even with several threads; later edits of
  // the system file are not seen by a running process.
  static const std::map<std::string, std::string> types = LoadTypes();
  std::string e(ext);
  auto it = types.find(e);
  // The exact spelling is tried first, then lower case, so ".CSS" finds ".css".
  if (it == types.end()) {
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
    it = types.find(e);
  }
  return it == types.end() ? std::string() : it->second;
}

}  // namespace eatx
