#pragma once
// Synthetic input on X11 through XTest.

#include <memory>

#include "platform/input_simulator.h"

namespace quillorin::platform::x11 {

/// The input simulation of $DISPLAY through XTest, on a connection of its own (any thread).
/// Without a display or the XTest extension, the null facility.
std::shared_ptr<InputSimulator> make_input_simulator();

}  // namespace quillorin::platform::x11
