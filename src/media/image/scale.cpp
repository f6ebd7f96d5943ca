/*
 * Shrinks by area averaging: picks a target size within the pixel limit, splits the source into
 * whole-pixel blocks, one per destination pixel, and writes each channel's rounded mean.
 */
#include "media/image/scale.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace image {

Image ShrinkToArea(Image src, int64_t max_pixels) {
  const int64_t area = int64_t(src.width) * src.height;
  if (area <= max_pixels || max_pixels < 1 || area == 0) return src;
  const double f = std::sqrt(double(max_pixels) / double(area));
  // Flooring can still overshoot when a side is raised to 1: 10000x1 with a limit of 100 gives
  // 1000x1, and the loop below trims the width to 100.
  int w = std::max(1, int(std::floor(src.width * f)));
  int h = std::max(1, int(std::floor(src.height * f)));
  while (int64_t(w) * h > max_pixels) (w > h ? w : h)--;
  Image dst(w, h);
  // Source columns [col0[x], col0[x+1]) make destination column x.
  std::vector<int> col0(w + 1);
  // Neither side grows, so no range is empty and n below is never zero; 10 columns to 4 gives
  // bounds 0, 2, 5, 7, 10.
  for (int x = 0; x <= w; ++x) col0[x] = int(int64_t(x) * src.width / w);
  std::vector<uint64_t> sum(size_t(w) * 4);
  for (int y = 0; y < h; ++y) {
    const int r0 = int(int64_t(y) * src.height / h), r1 = int(int64_t(y + 1) * src.height / h);
    std::fill(sum.begin(), sum.end(), 0);
    for (int sy = r0; sy < r1; ++sy) {
      const uint8_t* row = src.Row(sy);
      for (int x = 0; x < w; ++x) {
        uint64_t* s = &sum[size_t(x) * 4];
        for (int sx = col0[x]; sx < col0[x + 1]; ++sx)
          for (int c = 0; c < 4; ++c) s[c] += row[size_t(sx) * 4 + c];
      }
    }
    uint8_t* out = dst.Row(y);
    for (int x = 0; x < w; ++x) {
      const uint64_t n = uint64_t(r1 - r0) * uint64_t(col0[x + 1] - col0[x]);
      for (int c = 0; c < 4; ++c) out[size_t(x) * 4 + c] = uint8_t((sum[size_t(x) * 4 + c] + n / 2) / n);
    }
  }
  return dst;
}

}  // namespace image
