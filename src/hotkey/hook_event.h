#pragma once
// What crosses from the input side (hook thread, watchdog) to the event forwarder, and the event
// each record becomes for the pages.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"

namespace quillorin::hotkey {

inline constexpr std::string_view kHotkeyPressedEvent = "hotkey-pressed";
inline constexpr std::string_view kHotkeyReleasedEvent = "hotkey-released";
inline constexpr std::string_view kHotkeyToggleEvent = "hotkey-toggle";
inline constexpr std::string_view kHotkeyCancelEvent = "hotkey-cancel";
inline constexpr std::string_view kCaptureCancelledEvent = "hotkey-capture-cancelled";
inline constexpr std::string_view kMouseClickedEvent = "mouse-clicked";
inline constexpr std::string_view kMouseReleasedEvent = "mouse-released";
inline constexpr std::string_view kMouseCapturedEvent = "hotkey-mouse-captured";
inline constexpr std::string_view kKeyboardCapturedEvent = "hotkey-keyboard-captured";

namespace hook_event {
/// A named event with a null payload; the name is one of the fixed texts above.
struct Named {
  std::string_view name;
};
struct MouseClicked {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct MouseReleased {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
/// "middle", "mouse4" or "mouse5".
struct MouseCaptured {
  std::string_view button;
};
struct KeyboardCaptured {
  std::string label;
};
}  // namespace hook_event

using HookEvent = std::variant<hook_event::Named, hook_event::MouseClicked, hook_event::MouseReleased,
                               hook_event::MouseCaptured, hook_event::KeyboardCaptured>;

/// The name of the event a record is emitted as.
std::string_view hook_event_name(const HookEvent& event);
/// Its payload: null, {"x","y"} or a JSON string.
core::Json hook_event_payload(const HookEvent& event);

}  // namespace quillorin::hotkey
