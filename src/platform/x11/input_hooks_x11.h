#pragma once
// Global input on X11: XInput2 raw key and button events on the root window, read on a
// connection of the hook thread's own (see README.md).

#include <memory>
#include <string>

#include "platform/input_hooks.h"

namespace quillorin::platform::x11 {

/// The input hooks of the X display `display_name` (the DISPLAY value); the connection opens in
/// install(), on the hook thread.
std::shared_ptr<InputHooks> make_input_hooks(std::string display_name);

}  // namespace quillorin::platform::x11
