#pragma once
// A decoded picture: 8-bit RGBA, not premultiplied, rows top to bottom with
// no padding (stride = 4 * width). A picture made by Allocate holds its
// pixels on the shared budget until it is destroyed; a copy is not counted
// (copies are for small pictures and tests).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "media/budget/pixels.h"

namespace image {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;
  budget::Lease lease;  // empty for pictures made outside the budget

  Image() = default;
  // A canvas of the given size with every pixel zero (transparent black).
  Image(int w, int h) : width(w), height(h), pix(static_cast<size_t>(w) * h * 4, 0) {}
  Image(Image&&) = default;
  Image& operator=(Image&&) = default;
  Image(const Image& o) : width(o.width), height(o.height), pix(o.pix) {}
  Image& operator=(const Image& o) {
    if (this != &o) *this = Image(o);
    return *this;
  }
  uint8_t* Row(int y) { return pix.data() + static_cast<size_t>(y) * width * 4; }
  const uint8_t* Row(int y) const { return pix.data() + static_cast<size_t>(y) * width * 4; }
  bool Opaque() const;
};

// A zeroed w x h canvas once its pixels (and `extra` pixels of the decoder's
// own working memory, held as long as the picture) are granted by the shared
// budget; waits for them, and fails when `ctx` is cancelled first or the
// picture is larger than the whole budget.
base::Error Allocate(const base::Context& ctx, int w, int h, Image* out, int64_t extra = 0);

}  // namespace image
