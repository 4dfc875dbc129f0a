/*
 * Connects the command name get_telemetry_identity to the identity lookup and hands back its error
 * or the reply as JSON.
 */
#include "telemetry/commands.h"

#include "telemetry/telemetry_identity.h"

namespace quillorin::telemetry {

void attach_commands(commands::Registry& registry) {
  registry.attach("get_telemetry_identity", [](const commands::Call& call) -> core::Result<core::Json> {
    Q_TRY_ASSIGN(identity, get_telemetry_identity(call.app()));
    return to_json(identity);
  });
}

}  // namespace quillorin::telemetry
