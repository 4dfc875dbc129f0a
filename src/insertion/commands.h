#pragma once
// The insertion's commands: capture_insert_target and insert_text, with the reader of the
// InsertTextOptions record.

#include "commands/registry.h"
#include "insertion/context.h"

namespace quillorin::insertion {

void attach_commands(commands::Registry& registry, const Context& ctx);

}  // namespace quillorin::insertion
