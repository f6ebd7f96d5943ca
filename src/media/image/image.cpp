#include "media/image/image.h"

namespace image {

bool Image::Opaque() const {
  for (size_t i = 3; i < pix.size(); i += 4)
    if (pix[i] != 0xFF) return false;
  return true;
}

}  // namespace image
