/*
 * Stacks images top to bottom on one canvas as wide as the widest and as tall as all together:
 * 100x50 and 80x30 give 100x80. Files are read and decoded in path order first, and the first
 * error ends the merge with `*out` untouched.
 */
#include "imgx/merge.h"

#include <algorithm>
#include <cstring>

#include "imgx/codecs.h"
#include "imgx/file_bytes.h"

namespace imgx {

std::optional<Image> MergeVertically(const std::vector<Image>& images) {
  if (images.empty()) return std::nullopt;
  int width = 0, height = 0;
  for (const Image& im : images) {
    width = std::max(width, im.width);
    height += im.height;
  }
  Image canvas(width, height);
  int y0 = 0;
  for (const Image& im : images) {
    // Copies four bytes per pixel; narrower images sit at the left edge.
    for (int y = 0; y < im.height; ++y) std::memcpy(canvas.Row(y0 + y), im.Row(y), static_cast<size_t>(im.width) * 4);
    y0 += im.height;
  }
  return canvas;
}

base::Error MergeImagesFromFiles(const std::vector<std::string>& paths, Image* out) {
  if (paths.empty()) return base::Error::New("no images to merge");
  std::vector<Image> images;
  images.reserve(paths.size());
  for (const std::string& p : paths) {
    std::string data;
    if (auto err = ReadFileBytes(p, &data)) return err;
    Image im;
    if (auto err = DecodePNG(data, &im)) return err;
    images.push_back(std::move(im));
  }
  *out = std::move(*MergeVertically(images));
  return {};
}

}  // namespace imgx
