#pragma once
// The pages' capability as the application's manifest declares it: the five windows, the
// framework operations they may call, and the opener's scope (http, https, mailto, tel).

#include "framework/capability.h"

namespace quillorin::app {

/// Static data; lives for the whole program.
const framework::Capability& app_capability();

}  // namespace quillorin::app
