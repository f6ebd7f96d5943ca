/*
 * Tests a picture for full opacity and creates canvases charged to the shared pixel budget.
 * Allocate takes the lease before it makes the pixel buffer, so waiting callers hold no pixel
 * memory yet.
 */
#include "media/image/image.h"

#include <string>

#include "media/budget/shared.h"

namespace image {

bool Image::Opaque() const {
  for (size_t i = 3; i < pix.size(); i += 4)
    if (pix[i] != 0xFF) return false;
  return true;
}

base::Error Allocate(const base::Context& ctx, int w, int h, Image* out, int64_t extra) {
  if (w <= 0 || h <= 0) return base::Error::New("invalid image size");
  budget::Pixels& px = budget::SharedPixels();
  const int64_t need = int64_t(w) * h + extra;
  // Refused up front, since no amount of waiting could free more than the total.
  if (need > px.total()) {
    // said in the picture's own terms, not the semaphore's
    std::string what = "a " + std::to_string(w) + " x " + std::to_string(h) + " picture";
    if (extra > 0) what += ", with the decoder's working memory " + std::to_string(need) + " pixels,";
    return base::Wrap(what + " is larger than the whole %w (" + std::to_string(px.total()) + " pixels)",
                      budget::ErrPixelBudget());
  }
  budget::Lease lease;
  if (auto err = px.Acquire(ctx, need, &lease)) return err;
  Image img(w, h);
  // The lease travels with the picture and is given back when the picture goes.
  img.lease = std::move(lease);
  *out = std::move(img);
  return {};
}

}  // namespace image
