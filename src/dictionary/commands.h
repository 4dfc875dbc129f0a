#pragma once
// The personal dictionary's two commands.

#include "commands/registry.h"

namespace quillorin::dictionary {

/// Attaches load_dictionary and save_dictionary.
void attach_commands(commands::Registry& registry);

}  // namespace quillorin::dictionary
