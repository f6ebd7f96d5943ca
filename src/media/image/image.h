#pragma once
// A decoded picture: 8-bit RGBA, not premultiplied, rows top to bottom with
// no padding (stride = 4 * width).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace image {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;

  Image() = default;
  // A canvas of the given size with every pixel zero (transparent black).
  Image(int w, int h) : width(w), height(h), pix(static_cast<size_t>(w) * h * 4, 0) {}
  uint8_t* Row(int y) { return pix.data() + static_cast<size_t>(y) * width * 4; }
  const uint8_t* Row(int y) const { return pix.data() + static_cast<size_t>(y) * width * 4; }
  bool Opaque() const;
};

}  // namespace image
