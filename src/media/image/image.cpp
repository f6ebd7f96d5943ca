#include "media/image/image.h"

#include "media/budget/shared.h"

namespace image {

bool Image::Opaque() const {
  for (size_t i = 3; i < pix.size(); i += 4)
    if (pix[i] != 0xFF) return false;
  return true;
}

base::Error Allocate(const base::Context& ctx, int w, int h, Image* out, int64_t extra) {
  if (w <= 0 || h <= 0) return base::Error::New("invalid image size");
  budget::Lease lease;
  if (auto err = budget::SharedPixels().Acquire(ctx, int64_t(w) * h + extra, &lease)) return err;
  Image img(w, h);
  img.lease = std::move(lease);
  *out = std::move(img);
  return {};
}

}  // namespace image
