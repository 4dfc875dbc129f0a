#pragma once
// The text commands of the command table: the privacy flag and the local polish.

#include "commands/registry.h"

namespace quillorin::postprocess {

/// Attaches set_privacy_mode, get_privacy_mode and local_polish_transcript.
void attach_commands(commands::Registry& registry);

}  // namespace quillorin::postprocess
