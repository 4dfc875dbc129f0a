/*
 * Records the window, control, caret and pointer the user was at, for a later insertion to read
 * from the shared slot. A capture empties the slot, queries the desktop without holding the lock,
 * then locks again to store the finished target. Between the two locks other threads see an empty
 * slot. The trace lines of one capture share one sequence number.
 */
#include "insertion/target.h"

#include "insertion/trace.h"

namespace quillorin::insertion {
namespace {

constexpr std::string_view kPoisonedLine = "capture_target failed: target slot lock poisoned";

}  // namespace

TargetSlot& target_slot() {
  static TargetSlot slot;
  return slot;
}

bool capture_insert_target(const Context& ctx) {
  const std::uint64_t seq = next_insert_sequence();
  {
    auto guard = target_slot().lock();
    if (!guard) {
      insert_trace(ctx, seq, kPoisonedLine);
      return false;
    }
    // An earlier target never survives a capture that fails.
    (*guard)->reset();
  }

  platform::Desktop& desktop = *ctx.desktop;
  const platform::WindowHandle hwnd = desktop.foreground_window();
  if (hwnd == 0) {
    insert_trace(ctx, seq, "capture_target failed: foreground=<none>");
    return false;
  }
  // The slot is already empty here, so a capture in this program's own window drops the earlier
  // target.
  if (desktop.window_process_id(hwnd) == desktop.current_process_id()) {
    insert_trace(ctx, seq, "capture_target ignored: foreground is Quillorin itself");
    return false;
  }

  InsertTarget target;
  target.hwnd = hwnd;
  target.cursor = desktop.cursor_pos();
  // Thread details that cannot be read leave focus and caret absent; the capture still succeeds.
  if (const std::uint32_t thread = desktop.window_thread_id(hwnd); thread != 0) {
    if (std::optional<platform::GuiThreadInfo> info = desktop.gui_thread_info(thread)) {
      if (info->focus != 0) target.focus = info->focus;
      // The rectangle is relative to the caret's own window, so that handle, not the focus,
      // converts it.
      if (info->caret != 0) {
        // The caret's bottom-left corner: where the next character's baseline sits.
        target.caret = desktop.client_to_screen(info->caret, {info->caret_rect.left, info->caret_rect.bottom});
      }
    }
  }

  auto guard = target_slot().lock();
  if (!guard) {
    insert_trace(ctx, seq, kPoisonedLine);
    return false;
  }
  **guard = target;
  insert_trace(ctx, seq,
               "capture_target ok: hwnd=" + format_hwnd(target.hwnd) + " focus=" + format_optional_hwnd(target.focus) +
                   " caret=" + format_optional_point(target.caret) + " cursor=" + format_optional_point(target.cursor));
  return true;
}

}  // namespace quillorin::insertion
