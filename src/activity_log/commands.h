#pragma once
// The activity log's five commands.

#include "commands/registry.h"

namespace quillorin::activity_log {

/// Attaches append_activity_log, load_activity_logs, compact_activity_logs,
/// clear_activity_logs and export_activity_logs_to_path.
void attach_commands(commands::Registry& registry);

}  // namespace quillorin::activity_log
