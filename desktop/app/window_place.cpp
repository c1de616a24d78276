// XMoveWindow on the window's own X11 surface.
#include "desktop/app/window_place.hpp"

#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>

#include <algorithm>

namespace keltomac {

// Places a window by calling Xlib on its surface, and reports failure when there is no surface or
// it is not an X11 one. centreWindow works out the corner from the monitor's geometry and leaves
// the move itself to moveWindow.
bool moveWindow(GtkWindow* window, int x, int y) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (surface == nullptr || !GDK_IS_X11_SURFACE(surface)) return false;
  Display* dpy = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  XMoveWindow(dpy, gdk_x11_surface_get_xid(surface), x, y);
  return true;
}

std::optional<std::pair<int, int>> centreWindow(GtkWindow* window, int width, int height) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (surface == nullptr || !GDK_IS_X11_SURFACE(surface)) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_surface(gdk_surface_get_display(surface), surface);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  // On a monitor at x 1920 that is 1920 wide, an 800 wide window lands at 1920 + 560 = 2480. A
  // window wider than the monitor gets offset 0, so its left edge stays on that monitor.
  int x = area.x + std::max(0, (area.width - width) / 2);
  int y = area.y + std::max(0, (area.height - height) / 2);
  if (!moveWindow(window, x, y)) return std::nullopt;
  return std::make_pair(x, y);
}

}  // namespace keltomac
