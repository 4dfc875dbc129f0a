#pragma once
// The GTK windows of this process that no application framework wraps (a plain GTK program's),
// found from their X window id, as the desktop's own windows.

#include <memory>

#include <gdk/gdk.h>

#include "platform/desktop.h"

namespace quillorin::platform::x11 {

/// Accept-focus and keep-above of the GTK windows of `display` that belong to this process,
/// through GTK; any other window is not ours. Main thread only. The application hands the
/// desktop its framework's windows instead.
std::shared_ptr<OwnWindows> make_gtk_own_windows(GdkDisplay* display);

}  // namespace quillorin::platform::x11
