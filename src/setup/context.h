#pragma once
// The start-at-login store the commands use, as the composition root sets it.
//
// Threads: any. Ownership: the store set here is shared by the commands until it is replaced;
// the default (the XDG autostart entry of the application's environment) is made per call.

#include <memory>

#include "framework/app.h"
#include "platform/autostart.h"

namespace quillorin::setup {

/// Replaces the store; nullptr restores the default.
void set_autostart(std::shared_ptr<platform::Autostart> store);
/// The store set by set_autostart, else the XDG autostart entry under $XDG_CONFIG_HOME of `app`.
std::shared_ptr<platform::Autostart> autostart_for(framework::App& app);

}  // namespace quillorin::setup
