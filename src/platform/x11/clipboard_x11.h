#pragma once
// The clipboard and the primary selection on X11 (see README.md): this process's selections are
// owned and served, and other programs' read, on an X connection and a window of their own, by
// a thread of their own, so that neither a put nor another program's transfer waits for the
// GTK main loop.

#include <memory>

#include "platform/clipboard.h"

namespace quillorin::platform::x11 {

/// The CLIPBOARD and PRIMARY selections of $DISPLAY; the null clipboard when no connection
/// opens. Starts the thread "x11-clipboard"; the last reference's destruction ends it, and with
/// it whatever this process holds on the selections.
std::shared_ptr<Clipboard> make_clipboard();

}  // namespace quillorin::platform::x11
