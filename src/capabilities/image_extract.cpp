#include "caps/image_extract.h"

#include "caps/image_items.h"
#include "caps/schema.h"
#include "tmc/extract_image_text.h"

namespace caps {

duck::D ImageExtractCab::InputSchema() { return SchemaFor(Name()); }

base::Error ImageExtractCab::Run(const CapContext& cc, duck::SINK* sink) {
  return RunImages(cc, sink, [&]() -> ImageItem {
    return [&](const std::string& path) { return tmc::ExtractImageText(cc.Ctx, Model, path, sink, cc.MaxToken); };
  });
}

}  // namespace caps
