#pragma once
// The owners of what Xlib hands out: a connection opened here and the memory of a reply.

#include <X11/Xlib.h>

#include "core/c_handle.h"

namespace quillorin::platform::x11 {

/// A connection of our own (XOpenDisplay), closed once.
using DisplayHandle = core::CHandle<Display, XCloseDisplay>;

/// Memory Xlib allocated for a reply (property data, window lists, names, hints).
template <class T>
using XReply = core::CHandle<T, XFree>;

}  // namespace quillorin::platform::x11
