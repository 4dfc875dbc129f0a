#pragma once
// The bounding shape of a window of this process, set through the X Shape extension on GDK's
// own display connection.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/monitor.h"

namespace quillorin::platform::x11 {

/// Gives the X window `xid` the shape of `rects` (window-relative physical pixels; empty: the
/// window shows nothing); nullopt removes the shape. Main thread, after GTK is up; does nothing
/// without an X11 display or the Shape extension.
void shape_window(std::uint64_t xid, const std::optional<std::vector<Rect>>& rects);

}  // namespace quillorin::platform::x11
