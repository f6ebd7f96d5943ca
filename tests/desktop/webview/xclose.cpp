// Kept apart: Xlib's macros clash with GoogleTest and our own names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace xvfb {

// Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
bool SendWmDelete(unsigned long xid) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = xid;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  Status s = XSendEvent(d, xid, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return s != 0;
}

}  // namespace xvfb

namespace xvfb {

bool CloseLikeWM(GtkWidget* window) {
  if (!window || !gtk_widget_get_window(window)) return false;
  return SendWmDelete(gdk_x11_window_get_xid(gtk_widget_get_window(window)));
}

}  // namespace xvfb
