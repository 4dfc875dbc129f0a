/*
 * Reads monitor geometry through GDK and speaks to the X server about single windows.
 * read_monitors builds its list from read_monitor, while the window functions share one guard:
 * null or a window of another GDK backend gets 0 or no action. Nothing is cached, so each call
 * reflects GDK's present state.
 */
#include "platform/gdk/gdk_monitors.h"

#include <gdk/gdkx.h>

#include <algorithm>

namespace quillorin::platform::gdk {

Monitor read_monitor(GdkMonitor* monitor) {
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle g{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &g);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  // Null when no monitor is marked primary; the comparison below is then false for each monitor.
  GdkMonitor* primary = gdk_display_get_primary_monitor(gdk_monitor_get_display(monitor));
  return monitor_of_rects(model != nullptr ? model : "", scale_rect(g.x, g.y, g.width, g.height, scale),
                          scale_rect(work.x, work.y, work.width, work.height, scale), scale, monitor == primary);
}

std::vector<Monitor> read_monitors(GdkDisplay* display) {
  std::vector<Monitor> out;
  const int n = gdk_display_get_n_monitors(display);
  out.reserve(static_cast<std::size_t>(std::max(0, n)));
  for (int i = 0; i < n; ++i) {
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(read_monitor(m));
  }
  return out;
}

std::uint64_t native_window_id(GdkWindow* window) {
  // The backend check must come first, since the X11 accessors are valid only for X11 windows.
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return 0;
  return gdk_x11_window_get_xid(window);
}

void activate_as_user(GdkWindow* window, std::uint32_t time) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return;
  Display* d = GDK_WINDOW_XDISPLAY(window);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = gdk_x11_window_get_xid(window);
  e.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(window), "_NET_ACTIVE_WINDOW");
  // Format 32 selects the `data.l` longs; those not set below stay 0 from `e{}`.
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;  // source: a pager, i.e. the user
  e.xclient.data.l[1] = static_cast<long>(time);
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  // No reply is awaited, so without the flush the event could sit in Xlib's output buffer.
  XFlush(d);
}

std::uint32_t server_time(GdkWindow* window) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return 0;
  return gdk_x11_get_server_time(window);
}

}  // namespace quillorin::platform::gdk
