#pragma once
// Stacking pictures on top of each other, for the PDF-to-long-image tool.
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "media/image/image.h"

namespace image {

// One RGBA picture as wide as the widest input and as tall as all of them
// together, inputs placed top-down at x = 0 without blending; what a narrower
// input leaves uncovered stays transparent. Nothing for an empty list.
std::optional<Image> MergeVertically(const std::vector<Image>& images);

// Decodes each PNG file in order and stacks them. Holds the result and one
// decoded page at a time. An empty list is a failure.
base::Error MergeImagesFromFiles(const std::vector<std::string>& paths, Image* out);

}  // namespace image
