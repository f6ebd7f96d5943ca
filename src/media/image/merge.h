#pragma once
// Stacking pictures on top of each other, for the PDF-to-long-image tool.
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "media/image/image.h"
#include "media/image/png_encoder.h"

namespace image {

// One RGBA picture as wide as the widest input and as tall as all of them
// together, inputs placed top-down at x = 0 without blending; what a narrower
// input leaves uncovered stays transparent. Nothing for an empty list.
std::optional<Image> MergeVertically(const std::vector<Image>& images);

// Decodes each PNG file in order and stacks them. Holds the result and one
// decoded page at a time. An empty list is a failure.
base::Error MergeImagesFromFiles(const std::vector<std::string>& paths, Image* out);

// Pictures stacked as MergeVertically lays them out, but written straight into
// a PNG as they come, so only the picture being added is held. All sizes are
// given first; the result goes out as RGB unless it needs an alpha channel.
class PNGStack {
 public:
  struct Size {
    int width = 0;
    int height = 0;
  };
  // Refuses a result beyond PNG's limits before writing anything. Parts of
  // unequal widths (transparent bands) or `alpha` give an RGBA result.
  base::Error Begin(const std::vector<Size>& parts, bool alpha, int level, PNGEncoder::Sink sink);
  // False when the result is RGB: an Add of a picture that is not opaque would lose its alpha.
  bool HasAlpha() const { return alpha_; }
  // The next part, exactly of its announced size.
  base::Error Add(const Image& part);
  base::Error Finish();

 private:
  PNGEncoder enc_;
  std::vector<Size> parts_;
  size_t next_ = 0;
  int width_ = 0;
  bool alpha_ = false;
};

}  // namespace image
