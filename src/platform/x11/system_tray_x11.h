#pragma once
// Whether the X display has an XEmbed system tray manager (the tray the AppIndicator library
// needs).

namespace quillorin::platform::x11 {

/// Whether a client owns `_NET_SYSTEM_TRAY_S<screen>` on GDK's default display; false without
/// an X11 display. Main thread, after GTK is up.
bool xembed_tray_present();

}  // namespace quillorin::platform::x11
