/*
 * Extracts text from each image through the shared image loop; its factory prepares nothing,
 * because ExtractImageText builds a fresh sampler for every image.
 */
#include "capabilities/image_extract.h"

#include "capabilities/image_items.h"
#include "capabilities/schema.h"
#include "capabilities/extract_image_text.h"

namespace capabilities {

core::Payload ImageExtractCab::InputSchema() { return SchemaFor(Name()); }

base::Error ImageExtractCab::Run(const CapContext& cc, core::TokenSink* sink) {
  return RunImages(cc, sink, [&]() -> ImageItem {
    return [&](const std::string& path) { return capabilities::ExtractImageText(cc.Ctx, Model, path, sink, cc.MaxToken); };
  });
}

}  // namespace capabilities
