#pragma once
// The real application: GTK 3 windows with WebKitGTK 4.1 webviews. Only src/app/main.cpp
// includes this header.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "framework/app.h"
#include "framework/assets.h"

namespace quillorin::framework::gtk {

/// Whether the desktop runs an XEmbed system tray manager; asked on the main thread when a tray
/// is built and no StatusNotifierItem host runs. The composition root gives the display's own
/// probe (platform/x11); without one there is no XEmbed tray.
using XEmbedTrayProbe = std::function<bool()>;

/// Initialises GTK on the calling thread, which becomes the main thread, and builds the
/// application from `config`; its windows show pages of `assets` (framework::ui_assets() in
/// the program). `argv` is the command line, for relaunch. Fails when there is no display or
/// GTK cannot start. Call once per process.
core::Result<std::unique_ptr<App>> make_app(core::Env& env, AppConfig config, AssetTable assets,
                                            std::vector<std::string> argv, XEmbedTrayProbe xembed_tray_present = {});

}  // namespace quillorin::framework::gtk
