/*
 * Brings the stored target window back to the front, checks that its control still has the focus,
 * clicks to recover it if not, and sends keys and text. restore_target_focus reads the shared
 * target slot, while refocus_target_by_click works on the InsertTarget passed in and gives up
 * unless that window is already in front. Window state is read through ctx.desktop, input goes out
 * through ctx.input, and the fixed pauses go through ctx.wait.
 */
#include "insertion/primitives.h"

#include <array>
#include <cstdlib>

namespace quillorin::insertion {
namespace {

using namespace std::chrono_literals;
using platform::WindowHandle;

constexpr auto kForegroundSettle = 30ms;
constexpr auto kMoveToClick = 8ms;
constexpr auto kFirstClickSettle = 18ms;
constexpr auto kSecondClickSettle = 24ms;
constexpr std::int64_t kPointerDriftThreshold = 200;

std::optional<WindowHandle> present(WindowHandle w) { return w == 0 ? std::nullopt : std::optional<WindowHandle>(w); }

// Tests each axis on its own: a move of 199 by 199 pixels counts as none, one of 200 by 0 counts.
// A position unknown at capture or now counts as not moved. Widening to 64 bits keeps the
// subtraction from overflowing.
bool pointer_moved(const Context& ctx, const InsertTarget& target) {
  if (!target.cursor) return false;
  const std::optional<platform::Point> now = ctx.desktop->cursor_pos();
  if (!now) return false;
  return std::llabs(std::int64_t{now->x} - target.cursor->x) >= kPointerDriftThreshold ||
         std::llabs(std::int64_t{now->y} - target.cursor->y) >= kPointerDriftThreshold;
}

}  // namespace

bool restore_target_focus(const Context& ctx) {
  // Copied out inside a block so that the slot's lock is released before the window calls and the
  // 30 ms wait, which would otherwise hold up a capture on another thread.
  WindowHandle hwnd = 0;
  {
    auto guard = target_slot().lock();
    if (!guard || !**guard) return false;
    hwnd = (**guard)->hwnd;
  }
  platform::Desktop& d = *ctx.desktop;
  if (hwnd == 0 || !d.is_window(hwnd)) return false;
  const WindowHandle foreground = d.foreground_window();
  if (foreground == hwnd) return true;

  // Windows lets a thread take the foreground only while its input is attached to the
  // threads involved; the attachments last only for the attempt.
  const std::uint32_t self = d.current_thread_id();
  const std::uint32_t target_thread = d.window_thread_id(hwnd);
  std::uint32_t attached_foreground = 0;
  if (foreground != 0) {
    const std::uint32_t fg_thread = d.window_thread_id(foreground);
    if (fg_thread != 0 && fg_thread != self && d.attach_thread_input(self, fg_thread, true)) {
      attached_foreground = fg_thread;
    }
  }
  std::uint32_t attached_target = 0;
  if (target_thread != 0 && target_thread != self && d.attach_thread_input(self, target_thread, true)) {
    attached_target = target_thread;
  }
  d.allow_set_foreground_window_any();
  d.show_window(hwnd, platform::kSwShow);
  bool attempt = d.set_foreground_window(hwnd);
  if (!attempt) attempt = d.bring_window_to_top(hwnd);
  // Undoes just the attachments that succeeded, since the others left their variable at 0. An
  // early return placed above this would leave the threads' input joined.
  if (attached_foreground != 0) d.attach_thread_input(self, attached_foreground, false);
  if (attached_target != 0) d.attach_thread_input(self, attached_target, false);
  ctx.wait(kForegroundSettle);
  // The foreground is read again after the pause, so a switch that took effect although both calls
  // reported failure still counts.
  return attempt || d.foreground_window() == hwnd;
}

std::optional<WindowHandle> thread_focus_window(const Context& ctx, WindowHandle window) {
  const std::uint32_t thread = ctx.desktop->window_thread_id(window);
  if (thread == 0) return std::nullopt;
  const std::optional<platform::GuiThreadInfo> info = ctx.desktop->gui_thread_info(thread);
  if (!info) return std::nullopt;
  return present(info->focus);
}

core::Result<void> click_at_point(const Context& ctx, std::int32_t x, std::int32_t y) {
  Q_TRY_ASSIGN(sim, ctx.input->create());
  Q_TRY_VOID(sim->move_mouse(x, y));
  ctx.wait(kMoveToClick);
  Q_TRY_VOID(sim->left_click());
  return core::ok();
}

TargetCheck refocus_target_by_click(const Context& ctx, const InsertTarget& target, bool mouse_restore) {
  platform::Desktop& d = *ctx.desktop;
  TargetCheck out;
  const WindowHandle foreground = d.foreground_window();
  if (foreground == 0) return out;
  // A click at the stored point could land in another window, so none is sent and control_ready
  // stays false.
  if (foreground != target.hwnd) {
    out.control_focus_before_click = thread_focus_window(ctx, target.hwnd);
    out.foreground_after_click = foreground;
    return out;
  }

  const std::optional<WindowHandle> before = thread_focus_window(ctx, target.hwnd);
  // Without a captured focus, whatever is focused now matches, even if it cannot be read. With a
  // captured focus of 0x20, a current 0x30 or an unreadable one does not.
  const bool focus_matches = !target.focus || (before && *before == *target.focus);
  out.control_focus_before_click = before;
  if (focus_matches) {
    out.control_ready = true;
    out.control_focus_after_click = before;
    out.foreground_after_click = target.hwnd;
    out.field_drift = pointer_moved(ctx, target);
    return out;
  }

  // From here on target.focus is set, since a target without one matched above.
  out.field_drift = true;
  enum class ClickKind { None, Caret, Cursor } kind = ClickKind::None;
  platform::Point point;
  if (target.caret) {
    kind = ClickKind::Caret;
    point = *target.caret;
  } else if (mouse_restore && target.cursor) {
    kind = ClickKind::Cursor;
    point = *target.cursor;
  }

  // With no point to click, having the window in front is enough to be ready, although the focus
  // differs.
  if (kind == ClickKind::None) {
    const WindowHandle fg = d.foreground_window();
    out.control_ready = fg == target.hwnd;
    out.control_focus_after_click = before;
    out.foreground_after_click = present(fg);
    return out;
  }

  if (!click_at_point(ctx, point.x, point.y)) {
    out.click_failed = true;
    out.control_focus_after_click = thread_focus_window(ctx, target.hwnd);
    out.foreground_after_click = present(d.foreground_window());
    return out;
  }
  ctx.wait(kFirstClickSettle);
  const std::optional<WindowHandle> after = thread_focus_window(ctx, target.hwnd);
  const WindowHandle fg = d.foreground_window();
  out.control_focus_after_click = after;
  out.foreground_after_click = present(fg);

  if (kind == ClickKind::Cursor) {
    // The pointer may rest anywhere in the window; only the captured control itself counts.
    out.control_ready = fg == target.hwnd && after && target.focus && *after == *target.focus;
    return out;
  }
  if (fg == target.hwnd && after) {
    // A caret click lands in the text field the caret belongs to, whichever window that is.
    out.control_ready = true;
    return out;
  }

  // One retry at the same caret point.
  if (!click_at_point(ctx, point.x, point.y)) {
    // The focus and foreground read after the first click stay in the result.
    out.click_failed = true;
    return out;
  }
  ctx.wait(kSecondClickSettle);
  const std::optional<WindowHandle> after2 = thread_focus_window(ctx, target.hwnd);
  const WindowHandle fg2 = d.foreground_window();
  out.control_ready = fg2 == target.hwnd && after2.has_value();
  out.control_focus_after_click = after2;
  out.foreground_after_click = present(fg2);
  return out;
}

void release_held_modifiers(const Context& ctx) {
  constexpr std::array kModifiers = {platform::kVkLWin, platform::kVkRWin,  platform::kVkControl, platform::kVkShift,
                                     platform::kVkMenu, platform::kVkAltGr, platform::kVkHyper};
  // The held keys are read once, before the first key-up, so a key pressed during the loop is not
  // released.
  for (std::uint8_t vk : ctx.input->keys_down(kModifiers)) ctx.input->send_key_up(vk);
}

core::Result<void> type_text_direct(const Context& ctx, std::string_view text, const platform::TypingBounds& bounds) {
  Q_TRY_ASSIGN(sim, ctx.input->create());
  Q_TRY_VOID(sim->text(text, bounds));
  return core::ok();
}

void end_keycap_mode(const Context& ctx) {
  // A failure here fails the paste or the typing that follows as well.
  if (auto sim = ctx.input->create()) (void)(*sim)->blank_key();
}

}  // namespace quillorin::insertion
