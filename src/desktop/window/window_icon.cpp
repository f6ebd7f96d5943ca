/*
 * Decodes the embedded picture to RGBA pixels and sets it as the icon of the given window and as
 * the default window icon.
 */
#include "desktop/window/window_icon.h"

#include <gtk/gtk.h>

#include <string>

#include "core/base/log.h"
#include "desktop/pickers/image.h"
#include "util/assets/assets.h"

namespace desktop {

bool SetWindowIcon(GtkWidget* window) {
  if (!window) return false;
  // Decoded by the program itself: the system may have no WebP loader.
  auto bytes = assets::Get("static/image/zaru.webp");
  if (!bytes) {
    base::DefaultLogger()->Warn("window icon: picture missing");
    return false;
  }
  auto [img, err] = pickers::DecodeBytes(std::string(*bytes));
  if (err) {
    base::DefaultLogger()->Warn("window icon: " + err.message());
    return false;
  }
  // The pixbuf uses these pixels without copying, so the image must live until the release
  // callback deletes it. Rows have no padding: 32 pixels take 128 bytes.
  auto* pixels = new pickers::Image(std::move(img));
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(
      pixels->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, pixels->w, pixels->h, pixels->w * 4,
      [](guchar*, gpointer p) { delete static_cast<pickers::Image*>(p); }, pixels);
  gtk_window_set_icon(GTK_WINDOW(window), pb);
  gtk_window_set_default_icon(pb);
  g_object_unref(pb);
  return true;
}

}  // namespace desktop
