#pragma once
// The settings commands of the command table: load_config and save_config, and the reader of
// the "AppConfig" record argument.

#include <memory>

#include "commands/registry.h"
#include "config/context.h"
#include "platform/protector.h"

namespace quillorin::config {

/// Attaches load_config, save_config and the "AppConfig" record reader; the protected values of
/// config.json go through `protector`; a config.json set aside is reported to `warn`.
void attach_commands(commands::Registry& registry, std::shared_ptr<platform::Protector> protector, WarnSink warn);

}  // namespace quillorin::config
