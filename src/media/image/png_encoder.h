#pragma once
// The PNG writer behind every PNG the program makes, whole (EncodePNG in
// codecs.h) or streamed row by row: Begin, PushRows until every row is in,
// Finish. Each row gets the filter libpng would pick (least sum of absolute
// differences); slices of rows are deflated on several threads while later
// rows arrive and joined into one zlib stream, so memory stays at a few
// slices whatever the height. One encoder is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace image {

// 8-bit samples; the value is the bytes per pixel.
enum class PNGPixels { kGrey = 1, kGreyAlpha = 2, kRGB = 3, kRGBA = 4 };

// PNG's own bound on either dimension.
inline constexpr int64_t kPNGMaxDimension = 0x7fffffff;

class PNGEncoder {
 public:
  // Receives the file's bytes in order; a failure stops the encoder.
  using Sink = std::function<base::Error(std::string_view bytes)>;

  PNGEncoder() = default;
  PNGEncoder(const PNGEncoder&) = delete;
  PNGEncoder& operator=(const PNGEncoder&) = delete;
  ~PNGEncoder();  // waits for slices still being deflated

  struct Options {
    int level = -1;                    // zlib's scale: -1 its default, 0-9
    int threads = 0;                   // 0: the cores this process may run on, at most 8
    size_t slice_bytes = size_t(2) << 20;  // raw bytes deflated together
  };
  // Writes signature and header.
  base::Error Begin(int64_t width, int64_t height, PNGPixels pixels, Options opt, Sink sink);
  // `n` rows of width * bytes-per-pixel bytes each, `stride` bytes apart.
  base::Error PushRows(const uint8_t* rows, int64_t n, size_t stride);
  // After the last row: the remaining data and the end chunk.
  base::Error Finish();

 private:
  struct Slice {
    std::string deflated;
    uint32_t adler = 1;
    size_t filtered_bytes = 0;
    base::Error err;
  };
  base::Error Launch(bool last);
  base::Error WriteOldest();
  base::Error WriteChunk(const char type[4], std::string_view data);
  base::Error Fail(base::Error err);

  Sink sink_;
  size_t row_bytes_ = 0;
  int bpp_ = 0;
  int64_t height_ = 0;
  int64_t rows_in_ = 0;
  int deflate_level_ = 0;
  size_t max_in_flight_ = 1;
  size_t slice_bytes_ = 0;
  std::vector<uint8_t> prev_row_;  // the row above the pending slice
  std::vector<uint8_t> pending_;   // raw rows not yet handed to a slice
  std::deque<std::future<Slice>> in_flight_;
  uint32_t adler_ = 1;
  bool begun_ = false;
  bool finished_ = false;
  base::Error failed_;
};

}  // namespace image
