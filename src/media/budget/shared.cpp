#include "media/budget/shared.h"

#include "media/budget/limits.h"

namespace budget {

Pixels& SharedPixels() {
  static Pixels* pixels = new Pixels(Current().pixels);  // never destroyed: leases may outlive static teardown
  return *pixels;
}

}  // namespace budget
