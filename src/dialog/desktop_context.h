#pragma once
// The desktop that the bar window commands talk to, handed over by the composition root.

#include <memory>

#include "platform/desktop.h"

namespace quillorin::dialog {

/// Sets the desktop the bar window commands use (the composition root calls it once, before
/// the event loop runs). Until it is called, and when `desktop` is null, a desktop without
/// monitors or windows answers. Threads: any.
void set_desktop(std::shared_ptr<platform::Desktop> desktop);

/// The desktop set last, or the window-less one. Threads: any.
std::shared_ptr<platform::Desktop> current_desktop();

}  // namespace quillorin::dialog
