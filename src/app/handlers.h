#pragma once
// Every module's command bodies, attached in one hand-written list.

#include "app/services.h"
#include "commands/registry.h"

namespace quillorin::app {

/// Attaches every module's bodies and record readers, handing each module the services it uses.
/// The composition root then checks registry.refusals().
void attach_all_handlers(commands::Registry& registry, const Services& services);

}  // namespace quillorin::app
