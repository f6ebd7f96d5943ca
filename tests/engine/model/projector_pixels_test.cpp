// How many pixels a picture keeps for the projector, read from its metadata.
#include <gtest/gtest.h>

#include "engine/model/media.h"
#include "models/test_models.h"

namespace engine {
namespace {

TEST(ProjectorPixels, FollowTheProjectorWithinBounds) {
  // The tiny projector's tiles are a few dozen pixels a side: the floor holds.
  EXPECT_EQ(ProjectorPixels(testmodels::Projector()), int64_t(1) << 20);
  // Unreadable metadata: the ceiling, so nothing is shrunk below what any projector takes.
  EXPECT_EQ(ProjectorPixels("/nonexistent/mmproj.gguf"), int64_t(1) << 24);
}

}  // namespace
}  // namespace engine
