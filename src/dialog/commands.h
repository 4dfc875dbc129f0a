#pragma once
// The dialog-window and bar-window commands of the command table.

#include <memory>

#include "commands/registry.h"
#include "platform/desktop.h"

namespace quillorin::dialog {

/// Attaches open_settings_dialog, dock_tool_dialog_to_bar, show_settings_and_reflow_tools,
/// hide_settings_dialog_instance, close_settings_dialog_instance, close_settings_dialog,
/// get_effective_work_bottom, get_monitor_work_area, set_no_activate,
/// ensure_on_current_desktop, set_settings_open, remember_settings_return_target and
/// get_system_accent_color. The bar window commands talk to `desktop`.
void attach_commands(commands::Registry& registry, std::shared_ptr<platform::Desktop> desktop);

}  // namespace quillorin::dialog
