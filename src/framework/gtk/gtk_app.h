#pragma once
// The real application: GTK 3 windows with WebKitGTK 4.1 webviews. Only src/app/main.cpp
// includes this header.

#include <memory>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "framework/app.h"
#include "framework/assets.h"

namespace quillorin::framework::gtk {

/// Initialises GTK on the calling thread, which becomes the main thread, and builds the
/// application from `config`; its windows show pages of `assets` (framework::ui_assets() in
/// the program). `argv` is the command line, for relaunch. Fails when there is no display or
/// GTK cannot start. Call once per process.
core::Result<std::unique_ptr<App>> make_app(core::Env& env, AppConfig config, AssetTable assets,
                                            std::vector<std::string> argv);

}  // namespace quillorin::framework::gtk
