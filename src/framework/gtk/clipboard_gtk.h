#pragma once
// The system clipboard through GTK, for the text insertion. Only src/app/main.cpp (and the
// display tests) include this header.

#include <memory>

#include "platform/clipboard.h"

namespace quillorin::framework::gtk {

/// The CLIPBOARD selection of GDK's default display. Create it on the main thread once GTK is
/// up; its calls run there (posted to the main loop and awaited), so call it from other
/// threads: a read on the main thread itself answers an error instead of waiting for the loop
/// it blocks.
std::shared_ptr<platform::Clipboard> make_clipboard();

}  // namespace quillorin::framework::gtk
