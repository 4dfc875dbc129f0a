#pragma once
// Clipboard paste with the user's clipboard put back, and the fallback copy that leaves the
// text on the clipboard for the user to paste by hand.

#include <string_view>

#include "core/result.h"
#include "insertion/context.h"
#include "insertion/window_class.h"

namespace quillorin::insertion {

/// What became of a paste whose chord went out.
enum class PasteLanding {
  /// The program of the window in front took the text; the user's content is back.
  Taken,
  /// That program asked for no text within the bound (it is busy or stopped, or another client
  /// holds the keyboard and took the chord): the text stays on the clipboard, and for
  /// Shift+Insert on the primary selection, for a late paste of the target's or the user's;
  /// the user's content is not put back.
  NotTaken,
  /// The focus had left the window in front by the time of the chord: none was sent, the text
  /// stays on the clipboard, and the user's content is not put back.
  FocusMoved,
};

/// Puts the text on the clipboard (kept out of clipboard history), sends the paste chord of the
/// window in front and, once that window's program has taken the text but no sooner than
/// 400 ms after the chord, puts back the user's text or image. For Shift+Insert the text also
/// stands in for the primary selection, which is put back (or given up) with it. Fails without
/// touching the clipboard when the user's content is there but cannot be saved; on an error
/// after the put the user's content is put back before the answer.
core::Result<PasteLanding> paste_via_clipboard(const Context& ctx, std::string_view text);

/// Leaves the text on the clipboard; the error is the clipboard's description of the last of
/// four failed puts.
core::Result<void> copy_text_fallback(const Context& ctx, std::string_view text);

}  // namespace quillorin::insertion
