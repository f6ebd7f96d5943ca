/*
 * Turns an image file into a PNG data address by trying three decoders in turn. GenerateThumbnail
 * returns the first success and, when the last one fails, replaces their separate errors with a
 * single message naming the path. Just the first step uses the caller's size; the other two leave
 * scaling to ResizeIfNeeded.
 */
#include "desktop/pickers/thumbnail.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "desktop/pickers/image.h"
#include "media/heic/to_png.h"

namespace pickers {

std::optional<std::string> PixbufThumbnailPNG(const std::string& path, int size) {
  if (path.empty() || size <= 0) return std::nullopt;
  GError* err = nullptr;
  // TRUE keeps the aspect ratio, so with size 200 a 4000x3000 photo becomes 200x150.
  GdkPixbuf* pb = gdk_pixbuf_new_from_file_at_scale(path.c_str(), size, size, TRUE, &err);
  if (!pb) {
    if (err) g_error_free(err);
    return std::nullopt;
  }
  // Honour the camera's orientation tag, as a thumbnail service would.
  GdkPixbuf* oriented = gdk_pixbuf_apply_embedded_orientation(pb);
  // The oriented pixbuf is a reference of its own, even when there was no tag to apply, so both
  // get released.
  g_object_unref(pb);
  gchar* buf = nullptr;
  gsize len = 0;
  gboolean ok = gdk_pixbuf_save_to_buffer(oriented, &buf, &len, "png", &err, nullptr);
  g_object_unref(oriented);
  if (!ok || len == 0) {
    if (err) g_error_free(err);
    g_free(buf);
    return std::nullopt;
  }
  // PNG data contains zero bytes, so the length is passed explicitly.
  std::string out(buf, len);
  g_free(buf);
  return out;
}

std::pair<std::string, base::Error> FallbackImageDataURLFromPath(const std::string& path) {
  auto [img, err] = Decode(path);
  if (err) return {"", err};
  return EncodePNG(ResizeIfNeeded(img));
}

std::pair<std::string, base::Error> HEICDataURLFromPath(const std::string& path) {
  std::string png;
  if (auto err = heic::ToPNG(base::Context::Background(), path, &png)) return {"", err};
  auto [img, err] = DecodeBytes(png);
  if (err) return {"", err};
  return EncodePNG(ResizeIfNeeded(img));
}

std::pair<std::string, base::Error> GenerateThumbnail(const std::string& path, int size) {
  if (auto png = PixbufThumbnailPNG(path, size)) return {PNGDataURL(*png), {}};
  auto [url, err] = FallbackImageDataURLFromPath(path);
  if (!err) return {url, {}};
  // gdk-pixbuf often has no HEIC loader; libheif decodes it (by content, so a
  // misnamed photo works too).
  auto [heic, herr] = HEICDataURLFromPath(path);
  if (!herr) return {heic, {}};
  return {"", base::Error::New("failed to generate thumbnail for " + path)};
}

}  // namespace pickers
