#pragma once
// The one guard between a C library and application code. Every function a C library calls back
// (GTK/WebKit signal handlers, GSource callbacks, PulseAudio, libcurl and XInput2 callbacks)
// runs its body inside guard_c_callback: an exception cannot unwind through C frames (that ends
// the process), so whatever escapes is logged with where it happened and the callback answers
// its fallback value.
//
//   static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
//     return core::guard_c_callback("window delete-event", TRUE, [&] { ...; return FALSE; });
//   }

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quillorin::core {

/// Writes "[callback] WHERE: exception escaped: WHAT" (or "unknown exception") to standard
/// error. Never throws.
void log_escaped_exception(std::string_view where, const std::exception* e) noexcept;

/// Runs `body()` and returns its value; `fallback` when it throws (the throw is logged).
template <class R, class F>
R guard_c_callback(std::string_view where, R fallback, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    log_escaped_exception(where, &e);
  } catch (...) {
    log_escaped_exception(where, nullptr);
  }
  return fallback;
}

/// Runs `body()`, which returns nothing; a throw is logged.
template <class F>
void guard_c_callback(std::string_view where, F&& body) noexcept {
  static_assert(std::is_void_v<std::invoke_result_t<F&&>>, "give a fallback for a callback that answers a value");
  try {
    std::forward<F>(body)();
  } catch (const std::exception& e) {
    log_escaped_exception(where, &e);
  } catch (...) {
    log_escaped_exception(where, nullptr);
  }
}

}  // namespace quillorin::core
