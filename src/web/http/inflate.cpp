/*
 * Keeps one zlib stream across calls and passes its output on in pieces of at most 64 KiB, so the
 * consumer can stop a body that inflates too far.
 */
#include "web/http/inflate.h"

namespace http {

// 32 added to the window bits: zlib finds gzip or zlib framing itself.
Inflater::Inflater() { ok_ = inflateInit2(&z_, 15 + 32) == Z_OK; }

Inflater::~Inflater() {
  if (ok_) inflateEnd(&z_);
}

bool Inflater::Push(const char* in, size_t n, const std::function<bool(const char*, size_t)>& out) {
  if (!ok_) return false;
  // Bytes after the stream's end are an error; an empty push is not.
  if (ended_) return n == 0;
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
  z_.avail_in = uInt(n);
  char buf[65536];
  do {
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    int rc = inflate(&z_, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
    size_t made = sizeof buf - z_.avail_out;
    if (made > 0 && !out(buf, made)) return false;
    if (rc == Z_STREAM_END) {
      ended_ = true;
      return z_.avail_in == 0;
    }
    // zlib needs more input; the next Push continues.
    if (rc == Z_BUF_ERROR && made == 0) break;
  } while (z_.avail_in > 0 || z_.avail_out == 0);
  return true;
}

}  // namespace http
