#pragma once
// The one reader of GDK's monitors, window ids and the server's time, and the activation of a
// window of ours as the user's own action. GDK 3 gives geometry in application pixels
// at an integer scale; everything here answers physical (X) pixels. Main thread only, as GDK.

#include <cstdint>
#include <vector>

#include <gdk/gdk.h>

#include "platform/monitor.h"

namespace quillorin::platform::gdk {

/// The monitor in physical pixels: its model name ("" when GDK has none), its geometry and its
/// work area (GDK's: _NET_WORKAREA or _GTK_WORKAREAS clipped to the monitor), its scale, and
/// whether it is the display's primary monitor.
Monitor read_monitor(GdkMonitor* monitor);

/// Every monitor of `display`, in GDK's order (a monitor's index there is its place here).
std::vector<Monitor> read_monitors(GdkDisplay* display);

/// The X window id of a GDK window; 0 when it is not an X11 window.
std::uint64_t native_window_id(GdkWindow* window);

/// Asks the window manager to activate `window` (a toplevel of ours, mapped) as the user's own
/// action at `time` (the EWMH pager source: an application's own request may be refused).
void activate_as_user(GdkWindow* window, std::uint32_t time);

/// The X server's time now (a round trip: a change to a property of `window`, which must be
/// realized); 0 when it is not an X11 window.
std::uint32_t server_time(GdkWindow* window);

}  // namespace quillorin::platform::gdk
