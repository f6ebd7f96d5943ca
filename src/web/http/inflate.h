#pragma once
// Inflates a gzip or zlib request body piece by piece, so a small bomb is
// caught by the body limit as its output grows rather than after.
#include <zlib.h>

#include <cstddef>
#include <functional>

namespace http {

class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates `n` bytes, handing the output to `out` in pieces; false on a
  // corrupt stream or when `out` returns false.
  bool Push(const char* in, size_t n, const std::function<bool(const char*, size_t)>& out);
  // True once the compressed stream has ended.
  bool Ended() const { return ended_; }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
};

}  // namespace http
