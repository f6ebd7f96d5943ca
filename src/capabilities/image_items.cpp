/*
 * Drives a run over a list of images, leaving the work on each one to a step supplied by the
 * caller.
 */
#include "capabilities/image_items.h"

#include "capabilities/frame.h"

namespace capabilities {

base::Error ReadImages(const core::Payload& payload, std::vector<std::string>* out) {
  if (!payload.is_object() || !payload.contains("images")) return base::Error::New("missing images");
  auto list = core::ReadTextList(payload["images"]);
  if (!list) return base::Error::New("images must be an array");
  *out = std::move(*list);
  return {};
}

base::Error RunImages(const CapContext& cc, core::TokenSink* sink, const std::function<ImageItem()>& prepare) {
  DoneGuard done(sink);
  std::vector<std::string> images;
  if (auto err = ReadImages(cc.Payload, &images)) return Invalid(sink, err.message());
  // Built only after validation, so bad input costs no sampler. An empty list passes and produces
  // no output.
  ImageItem item = prepare();
  for (const auto& path : images) {
    sink->OnToken("**" + DisplayName(path) + "**\n");
    // The separator follows even a failed image, and the run still returns success.
    if (auto err = item(path)) sink->OnError(err);
    sink->OnToken("\n\n");
  }
  return {};
}

}  // namespace capabilities
