/*
 * Decides whether a reply may be gzipped and compresses a complete body in memory. One check
 * covers what the client accepts, the other whether the content type is worth it. An empty result
 * from GzipBody means failure; even empty input yields a gzip header and trailer, so the two
 * cannot be confused.
 */
#include "web/http/compress.h"

#include <zlib.h>

#include <cctype>
#include <cstdlib>

namespace http {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  std::string all = Lower(accept_encoding);
  size_t at = 0;
  while (at <= all.size()) {
    size_t comma = all.find(',', at);
    std::string item = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? all.size() + 1 : comma + 1;
    auto semi = item.find(';');
    std::string coding = item.substr(0, semi);
    coding.erase(0, coding.find_first_not_of(" \t"));
    coding.erase(coding.find_last_not_of(" \t") + 1);
    // The first "gzip" or "*" entry decides: "br, gzip;q=0.5" gives true, "gzip;q=0, *" gives
    // false.
    if (coding != "gzip" && coding != "*") continue;
    if (semi == std::string::npos) return true;
    std::string params = item.substr(semi + 1);
    auto q = params.find("q=");
    if (q == std::string::npos) return true;
    return std::strtod(params.c_str() + q + 2, nullptr) > 0;
  }
  return false;
}

bool CompressibleType(std::string_view content_type) {
  // Parameters are cut off first, so "text/html; charset=utf-8" is judged as "text/html".
  std::string t = Lower(content_type.substr(0, content_type.find(';')));
  if (t == "text/event-stream") return false;
  if (t.rfind("text/", 0) == 0) return true;
  return t == "application/javascript" || t == "application/json" || t == "application/xml" ||
         t == "application/xhtml+xml" || t == "image/svg+xml";
}

std::string GzipBody(std::string_view in) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib write a gzip wrapper instead of its own.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string out;
  char piece[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  int rc;
  // All input is given at once with Z_FINISH, so each further round only means that `piece` was
  // full.
  do {
    z.next_out = reinterpret_cast<Bytef*>(piece);
    z.avail_out = sizeof piece;
    rc = deflate(&z, Z_FINISH);
    out.append(piece, sizeof piece - z.avail_out);
  } while (rc == Z_OK || rc == Z_BUF_ERROR);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : "";
}

}  // namespace http
