#pragma once
// The settings commands of the command table: load_config and save_config, and the reader of
// the "AppConfig" record argument.

#include "commands/command.h"

namespace quillorin::config {

/// Attaches load_config, save_config and the "AppConfig" record reader.
void attach_commands(commands::Registry& registry);

}  // namespace quillorin::config
