#pragma once
// Shrinking a picture to a pixel area, for consumers that would shrink it
// anyway (the model's projector): the copy is what is kept, the original can
// go at once. Stateless; safe from any thread.
#include <cstdint>

#include "media/image/image.h"

namespace image {

// `src` itself (moved) when it has at most `max_pixels` pixels; otherwise a
// copy scaled down with its aspect kept (each side at least 1 pixel), every
// pixel the average of the source pixels it covers. The copy is not counted
// on the budget: it is bounded by `max_pixels`.
Image ShrinkToArea(Image src, int64_t max_pixels);

}  // namespace image
