#pragma once
// The key, start-at-login and privacy-document commands of the command table, and the reader
// of the "ApiKeys" record argument.

#include <memory>

#include "commands/registry.h"
#include "platform/autostart.h"
#include "platform/protector.h"

namespace quillorin::setup {

/// Attaches save_api_keys, clear_api_keys, get_api_keys, check_setup, get_api_key_diagnostics,
/// get_start_with_windows, set_start_with_windows, read_privacy_security_doc and the "ApiKeys"
/// record reader. Keys are sealed by `protector`; start at login lives in `autostart`.
void attach_commands(commands::Registry& registry, std::shared_ptr<platform::Protector> protector,
                     std::shared_ptr<platform::Autostart> autostart);

}  // namespace quillorin::setup
