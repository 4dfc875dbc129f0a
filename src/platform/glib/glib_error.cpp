/*
 * Turns a GError into text, copying the message before `owned` frees the error on return.
 */
#include "platform/glib/glib_error.h"

#include "core/c_handle.h"

namespace quillorin::platform::glib {

std::string take_error_text(GError* error, std::string_view fallback) {
  const core::CHandle<GError, g_error_free> owned(error);
  if (owned == nullptr || owned->message == nullptr) return std::string(fallback);
  return owned->message;
}

}  // namespace quillorin::platform::glib
