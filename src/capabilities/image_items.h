#pragma once
// The frame the two image capabilities share: validate "images", then per
// image a heading, the item's own output, "\n\n"; an item's failure goes to
// OnError and the loop goes on.
#include <functional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "capabilities/capability.h"

namespace capabilities {

// The "images" list of the payload; on failure the error carries the
// message ("missing images", "images must be an array").
base::Error ReadImages(const core::Payload& payload, std::vector<std::string>* out);

using ImageItem = std::function<base::Error(const std::string& path)>;

// A whole image run: OnDone on every exit, validation (one OnError), then
// `prepare` once and its item per image. The item is destroyed before OnDone.
base::Error RunImages(const CapContext& cc, core::TokenSink* sink, const std::function<ImageItem()>& prepare);

}  // namespace capabilities
