#pragma once
// The telemetry identity's command.

#include "commands/command.h"

namespace quillorin::telemetry {

/// Attaches get_telemetry_identity.
void attach_commands(commands::Registry& registry);

}  // namespace quillorin::telemetry
