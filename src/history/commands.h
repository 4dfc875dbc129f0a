#pragma once
// The history's seven commands and get_usage_stats.

#include "commands/registry.h"

namespace quillorin::history {

/// Attaches append_history, load_history, delete_history_entry, clear_history,
/// save_history_to_path, load_history_from_path, restore_history_from_path and get_usage_stats.
void attach_commands(commands::Registry& registry);

}  // namespace quillorin::history
