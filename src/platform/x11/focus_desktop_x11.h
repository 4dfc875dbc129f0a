#pragma once
// The desktop calls of the text insertion on X11, answered on any thread through an Xlib
// connection of their own.

#include <memory>

#include "platform/desktop.h"

namespace quillorin::platform::x11 {

/// A desktop that answers the insertion's calls (foreground window and its activation, owner
/// process, window existence, the input-focus calls) on any thread through its own connection
/// to $DISPLAY, and passes every other call to `main_desktop`. On the thread that creates it,
/// the calls `main_desktop` has too go there, so the bar's window functions behave as before.
/// Without a display the calls of the insertion answer their failure values.
std::shared_ptr<Desktop> make_focus_desktop(std::shared_ptr<Desktop> main_desktop);

}  // namespace quillorin::platform::x11
