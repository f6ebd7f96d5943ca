#pragma once
// The decode-and-scale path of the image picker: decode PNG, JPEG, GIF (first
// frame) or WebP into straight RGBA, shrink to at most 1024 px a side with a
// Catmull-Rom filter, and encode as a PNG data address. Pure functions.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace pickers {

struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;  // w*h*4 bytes, not premultiplied
};

// Decodes by content, not by file name.
std::pair<Image, base::Error> Decode(const std::string& path);
std::pair<Image, base::Error> DecodeBytes(const std::string& bytes);

// Unchanged when both sides are at most 1024; otherwise the longer side
// becomes 1024 and the other side w*1024/h (integer division).
Image ResizeIfNeeded(const Image& img);

// "data:image/png;base64," + the PNG bytes.
std::pair<std::string, base::Error> EncodePNG(const Image& img);
std::string PNGDataURL(const std::string& png_bytes);

}  // namespace pickers
