/*
 * Looks for the owner of the default screen's tray selection, which a tray manager holds while it
 * runs; a GDK display that is not X11 gives false.
 */
#include "platform/x11/system_tray_x11.h"

#include <string>

#include <gdk/gdkx.h>

namespace quillorin::platform::x11 {

bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const Atom atom = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, atom) != None;
}

}  // namespace quillorin::platform::x11
