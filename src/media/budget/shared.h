#pragma once
// The process-wide pixel budget every decoder and renderer draws from, sized
// by Current().pixels.
#include "media/budget/pixels.h"

namespace budget {

Pixels& SharedPixels();

}  // namespace budget
