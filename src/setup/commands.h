#pragma once
// The key, start-at-login and privacy-document commands of the command table, and the reader
// of the "ApiKeys" record argument.

#include "commands/command.h"

namespace quillorin::setup {

/// Attaches save_api_keys, clear_api_keys, get_api_keys, check_setup, get_api_key_diagnostics,
/// get_start_with_windows, set_start_with_windows, read_privacy_security_doc and the "ApiKeys"
/// record reader.
void attach_commands(commands::Registry& registry);

}  // namespace quillorin::setup
