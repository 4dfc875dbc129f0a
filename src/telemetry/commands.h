#pragma once
// The telemetry identity's command.

#include "commands/registry.h"

namespace quillorin::telemetry {

/// Attaches get_telemetry_identity.
void attach_commands(commands::Registry& registry);

}  // namespace quillorin::telemetry
