#pragma once
// The focus, pointer and typing primitives of the insertion: bring the target window forward,
// read a thread's focus window, click at a point, check the captured control and re-focus it
// by a click, release held modifiers, type text. Each runs on the insertion's thread, blocks it
// only for short fixed waits, and answers instead of throwing.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "insertion/context.h"
#include "insertion/target.h"

namespace quillorin::insertion {

/// The result of refocus_target_by_click; a field not set is false or absent.
struct TargetCheck {
  /// The target window is in front and its control is judged ready for the text.
  bool control_ready = false;
  /// Sending a re-focusing click failed.
  bool click_failed = false;
  /// The focused control or the pointer had moved away from what was captured.
  bool field_drift = false;
  std::optional<platform::WindowHandle> control_focus_before_click;
  std::optional<platform::WindowHandle> control_focus_after_click;
  std::optional<platform::WindowHandle> foreground_after_click;
  bool operator==(const TargetCheck&) const = default;
};

/// Whether the slot's target window is (or was made) the foreground window; false when the
/// slot is empty or poisoned or its window is gone.
bool restore_target_focus(const Context& ctx);

/// The focus window of the GUI thread that owns `window`.
std::optional<platform::WindowHandle> thread_focus_window(const Context& ctx, platform::WindowHandle window);

/// Moves the pointer to the screen point and clicks the left button there.
core::Result<void> click_at_point(const Context& ctx, std::int32_t x, std::int32_t y);

/// Checks that the target is in front with its control focused, and otherwise re-focuses the
/// control by a click at the caret point (or, with `mouse_restore`, the captured pointer point).
TargetCheck refocus_target_by_click(const Context& ctx, const InsertTarget& target, bool mouse_restore);

/// Sends a key-up for each Win, Ctrl, Shift, Alt, AltGr and Hyper key that is down.
void release_held_modifiers(const Context& ctx);

/// Types the text by synthetic Unicode keyboard input, within `bounds` (the facility's
/// kFocusMovedText when the focus left the window, kTypingTooSlowText when it refused a text it
/// could not type in time).
core::Result<void> type_text_direct(const Context& ctx, std::string_view text,
                                    const platform::TypingBounds& bounds = {});

/// Sends a key without a symbol, which ends a keycap mode the user's hotkey began (rxvt-unicode).
void end_keycap_mode(const Context& ctx);

}  // namespace quillorin::insertion
