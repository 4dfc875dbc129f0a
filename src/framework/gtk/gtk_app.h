#pragma once
// The real application: GTK 3 windows with WebKitGTK 4.1 webviews. Only src/app/main.cpp
// includes this header.

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "framework/app.h"
#include "framework/assets.h"
#include "platform/monitor.h"

namespace quillorin::framework::gtk {

/// Whether the desktop runs an XEmbed system tray manager; asked on the main thread when a tray
/// is built and no StatusNotifierItem host runs. The composition root gives the display's own
/// probe (platform/x11); without one there is no XEmbed tray.
using XEmbedTrayProbe = std::function<bool()>;

/// Gives an X window of this process a bounding shape (window-relative physical pixels; nullopt
/// removes it). A transparent window takes the shape of what it shows of its page, with a
/// compositing manager or without; without a shaper it keeps its rectangle. The composition root gives
/// platform/x11's.
using WindowShaper = std::function<void(std::uint64_t xid, const std::optional<std::vector<platform::Rect>>& rects)>;

/// Initialises GTK on the calling thread, which becomes the main thread, and builds the
/// application from `config`; its windows show pages of `assets` (framework::ui_assets() in
/// the program). `argv` is the command line, for relaunch. Fails when there is no display or
/// GTK cannot start. Call once per process.
core::Result<std::unique_ptr<App>> make_app(core::Env& env, AppConfig config, AssetTable assets,
                                            std::vector<std::string> argv, XEmbedTrayProbe xembed_tray_present = {},
                                            WindowShaper shape_window = {});

}  // namespace quillorin::framework::gtk
