#pragma once
// The hotkey commands: register_hotkey, the two readers and the two capture commands.

#include <memory>

#include "commands/registry.h"
#include "hotkey/hotkey_runtime.h"

namespace quillorin::hotkey {

/// Attaches the five bodies over the program's hotkey runtime.
void attach_commands(commands::Registry& registry, std::shared_ptr<HotkeyRuntime> hotkeys);

}  // namespace quillorin::hotkey
