/*
 * Validates the image list, then has ForEachImage run text extraction on the paths. OnDone comes
 * from a destructor, so it also follows the OnError of a rejected payload.
 */
#include "caps/image_extract.h"

#include "caps/image_items.h"
#include "tmc/extract_image_text.h"

namespace caps {

duck::D ImageExtractCab::InputSchema() { return ImagesSchema(); }

base::Error ImageExtractCab::Run(const CapContext& cc, duck::SINK* sink) {
  struct Done {
    duck::SINK* s;
    ~Done() { s->OnDone(); }
  } done{sink};
  std::vector<std::string> images;
  if (auto err = ReadImages(cc.Payload, &images)) {
    sink->OnError(err);
    return err;
  }
  ForEachImage(images, sink, [&](const std::string& path) {
    return tmc::ExtractImageText(cc.Ctx, Model, path, sink, cc.MaxToken);
  });
  return {};
}

}  // namespace caps
