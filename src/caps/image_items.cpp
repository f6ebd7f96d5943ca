/*
 * Supplies the shared frame for image capabilities: payload check, schema, and a loop that wraps
 * the result of an image in a bold name and a blank line.
 */
#include "caps/image_items.h"

namespace caps {

namespace {
// Last path element cut at the upload cache marker.
std::string ItemName(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  // For "/tmp/a.pngzaru__cache__12" the name becomes "a.png"; without the marker the whole last
  // element is kept.
  size_t at = name.find("zaru__cache__");
  return at == std::string::npos ? name : name.substr(0, at);
}
}  // namespace

base::Error ReadImages(const duck::D& payload, std::vector<std::string>* out) {
  if (!payload.is_object() || !payload.contains("images")) return base::Error::New("missing images");
  auto list = duck::ReadTextList(payload["images"]);
  if (!list) return base::Error::New("images must be an array");
  *out = std::move(*list);
  return {};
}

duck::D ImagesSchema() {
  return {{"images", {{"type", "array"}, {"description", "图片路径列表"}, {"items", {{"type", "string"}}}}}};
}

base::Error RunImages(const CapContext& cc, duck::SINK* sink, const std::function<ImageItem()>& prepare) {
  struct Done {
    duck::SINK* s;
    ~Done() { s->OnDone(); }
  } done{sink};
  std::vector<std::string> images;
  if (auto err = ReadImages(cc.Payload, &images)) {
    sink->OnError(err);
    return err;
  }
  // Called once and only after the payload was accepted, so a rejected request never pays for the
  // preparation.
  ImageItem item = prepare();
  for (const auto& path : images) {
    sink->OnToken("**" + ItemName(path) + "**\n");
    // A failed image is reported and still gets its closing blank line, and the loop moves on to
    // the next.
    if (auto err = item(path)) sink->OnError(err);
    sink->OnToken("\n\n");
  }
  return {};
}

}  // namespace caps
