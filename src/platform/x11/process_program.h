#pragma once
// What a local process is, read from /proc: the executable it runs and whether it holds the
// master side of a pseudo-terminal (what makes a program a terminal emulator).

#include <sys/types.h>

#include "platform/desktop.h"

namespace quillorin::platform::x11 {

/// The program of process `pid`. `holds_terminal` is nullopt when its descriptors cannot be read
/// (another user's process, one that ended) or there are more than can be looked through at a
/// reasonable cost.
WindowProgram process_program(pid_t pid);

}  // namespace quillorin::platform::x11
