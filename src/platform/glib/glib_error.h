#pragma once
// The text of a GError that a GLib-based call set: the one reading of it that the secret store,
// the tray and the plugins share.

#include <string>
#include <string_view>

#include <glib.h>

namespace quillorin::platform::glib {

/// Takes `error` (freed here; null is no error): its message, or `fallback` when there is no
/// error or it carries no message.
std::string take_error_text(GError* error, std::string_view fallback);

}  // namespace quillorin::platform::glib
