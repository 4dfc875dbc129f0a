#pragma once
// The application's own windows as the desktop sees them: the desktop's changes to one of them
// (no-activate, keep-above) go through the framework's window interface, never around it.

#include <memory>

#include "framework/app.h"
#include "platform/desktop.h"

namespace quillorin::app {

/// The windows of `app`, found by their native handle. `app` must outlive the answer. Threads:
/// any; the window requests run on the main thread as the framework does them.
std::shared_ptr<platform::OwnWindows> make_own_windows(framework::App& app);

}  // namespace quillorin::app
