#pragma once
// Clipboard paste with the user's clipboard put back, and the fallback copy that leaves the
// text on the clipboard for the user to paste by hand.

#include <string_view>

#include "core/result.h"
#include "insertion/context.h"

namespace quillorin::insertion {

/// Puts the text on the clipboard (kept out of clipboard history), sends Ctrl+V and, 400 ms
/// later, puts back the user's text or image. On an error after the put the text stays on the
/// clipboard and the user's content is not restored.
core::Result<void> paste_via_clipboard(const Context& ctx, std::string_view text);

/// Leaves the text on the clipboard; the error is the clipboard's description of the last of
/// four failed puts.
core::Result<void> copy_text_fallback(const Context& ctx, std::string_view text);

}  // namespace quillorin::insertion
