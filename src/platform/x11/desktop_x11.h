#pragma once
// The desktop functions on X11 with an EWMH window manager, through GDK and Xlib.

#include <memory>

#include "platform/desktop.h"

namespace quillorin::platform::x11 {

/// The desktop of GDK's default display. Call on the main thread once GTK is initialised; the
/// desktop is bound to that thread and answers failure values from any other. Without a default
/// display, or when it is not an X11 display, the window-less desktop is returned.
/// `own_windows` changes the program's own windows (no-activate, keep-above) through their
/// toolkit: the application gives its framework's windows; without it, the GTK windows of this
/// process are changed through GTK (a plain GTK program, the tests). Every other window is
/// changed through its X properties and client messages.
std::shared_ptr<Desktop> make_desktop(std::shared_ptr<OwnWindows> own_windows = nullptr);

}  // namespace quillorin::platform::x11
