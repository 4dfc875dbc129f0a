#pragma once
// The two command bodies that belong to the dispatcher itself: quit_app and get_build_fingerprint.

#include "commands/registry.h"

namespace quillorin::commands {

/// Attaches quit_app (asks the app to exit with code 0, answers null) and get_build_fingerprint
/// (answers the build id as a string).
void attach_builtin_commands(Registry& registry);

}  // namespace quillorin::commands
