#pragma once
// The window's icon, from the program's own picture (embedded), so it shows
// whether or not the program is installed into an icon theme.
typedef struct _GtkWidget GtkWidget;

namespace desktop {

// Sets the icon of `window` (a GtkWindow; null is ignored). False when the
// picture could not be decoded (logged).
bool SetWindowIcon(GtkWidget* window);

}  // namespace desktop
