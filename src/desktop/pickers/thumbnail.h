#pragma once
// Thumbnails for the image picker: gdk-pixbuf first (whatever loaders the
// system has), then our own decode-and-scale, then our own HEIC decoding.
#include <optional>
#include <string>
#include <utility>

#include "core/base/error.h"

namespace pickers {

// PNG bytes of a thumbnail at most size x size, or nullopt.
std::optional<std::string> PixbufThumbnailPNG(const std::string& path, int size);

// Decode, ResizeIfNeeded, EncodePNG.
std::pair<std::string, base::Error> FallbackImageDataURLFromPath(const std::string& path);

// libheif's primary image, ResizeIfNeeded, EncodePNG.
std::pair<std::string, base::Error> HEICDataURLFromPath(const std::string& path);

// A PNG data address; fails with "failed to generate thumbnail for <path>".
std::pair<std::string, base::Error> GenerateThumbnail(const std::string& path, int size);

}  // namespace pickers
