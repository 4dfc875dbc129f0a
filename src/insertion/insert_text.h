#pragma once
// insert_text's procedure: bring the captured target back, confirm or re-focus its control,
// then paste (or type) the text, leaving it on the clipboard when the target cannot be
// confirmed; the outcome code says which.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "insertion/context.h"

namespace quillorin::insertion {

/// The `options` argument of insert_text; an absent or null key reads as true.
struct InsertTextOptions {
  std::optional<bool> restore_focus_target;
  std::optional<bool> avoid_clipboard_when_win_down;
  bool operator==(const InsertTextOptions&) const = default;
};

/// Reads the object form (other keys ignored) or the array form of exactly two elements.
core::Result<InsertTextOptions> read_insert_text_options(const core::Json& value);

/// The reply of insert_text.
struct InsertResult {
  /// "direct_type", "clipboard_paste" or "clipboard_fallback".
  std::string method;
  bool restored_focus = false;
  bool fallback_copied = false;
  std::string insert_outcome;
  bool operator==(const InsertResult&) const = default;
};

/// {method, restored_focus, fallback_copied, insert_outcome}, in this order.
core::Json to_json(const InsertResult& result);

enum class PointerRestoreMode { Minimal, Strict };

/// Strict when QUILLORIN_POINTER_RESTORE_MODE, trimmed, is "strict" in any ASCII case.
PointerRestoreMode pointer_restore_mode_from_env(const core::Env& env);

/// Inserts the text, without its control characters (core::without_control_characters), into
/// the stored target. Fails only when the text could be neither
/// inserted nor left on the clipboard (the clipboard's error text). One insertion runs at a
/// time in the process: a second call waits for the first to end, so two pastes never swap
/// the clipboard under each other.
/// Threads: a blocking-pool thread (it waits for up to about a second).
core::Result<InsertResult> perform_text_insertion(const Context& ctx, std::string text, bool restore_focus,
                                                  bool avoid_clipboard_when_win_down);

}  // namespace quillorin::insertion
