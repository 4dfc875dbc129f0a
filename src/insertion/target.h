#pragma once
// The insertion target: the window, control, caret and pointer that had the user's attention
// when a dictation began, kept in one process-wide slot until the next capture.

#include <optional>

#include "core/poisonable.h"
#include "insertion/context.h"
#include "platform/desktop.h"

namespace quillorin::insertion {

/// A plain value; readers copy it.
struct InsertTarget {
  /// The foreground window at capture; never 0.
  platform::WindowHandle hwnd = 0;
  /// The focus window of the GUI thread that owns `hwnd`.
  std::optional<platform::WindowHandle> focus;
  /// The caret's bottom-left corner in screen pixels.
  std::optional<platform::Point> caret;
  /// The pointer in screen pixels.
  std::optional<platform::Point> cursor;
  bool operator==(const InsertTarget&) const = default;
};

using TargetSlot = core::Poisonable<std::optional<InsertTarget>>;

/// The process-wide target slot, empty at start. Thread-safe.
TargetSlot& target_slot();

/// Remembers the foreground window of another process, with its focus window, caret point and
/// the pointer, as the insertion target; true when a target was stored. The slot is emptied
/// first, so a capture that finds nothing to store leaves it empty (a poisoned slot is left as
/// it is). Does no waiting: the hook thread calls it on every hotkey press.
/// Threads: any (the hook thread, the command dispatcher).
bool capture_insert_target(const Context& ctx);

}  // namespace quillorin::insertion
