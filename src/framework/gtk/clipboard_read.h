#pragma once
// The readers of what another program offers on a selection: the history hint, the text and
// the image (PNG), each bounded, with no GTK main loop involved (the image is decoded off it). Used by
// clipboard_gtk and the fuzz target.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/clipboard.h"

namespace quillorin::framework::gtk {

// Clipboard managers (Klipper, and those that follow it) keep nothing that offers this target
// with the value "secret".
inline constexpr std::string_view kHistoryHintTarget = "x-kde-passwordManagerHint";
inline constexpr std::string_view kHistoryHintSecret = "secret";

/// Reads of more than this many bytes are refused: the user's content then stays where it is.
inline constexpr std::size_t kMaxTextBytes = std::size_t{32} << 20;
inline constexpr std::size_t kMaxImageBytes = std::size_t{64} << 20;
/// 16 megapixels (64 MiB of RGBA): a 5K screenshot fits.
inline constexpr std::size_t kMaxImagePixels = std::size_t{4096} * 4096;
inline constexpr std::string_view kImageTooLargeText = "the clipboard's image is larger than the insertion saves";
inline constexpr std::string_view kTextTooLargeText = "the clipboard's text is larger than the insertion saves";

/// What a read on the main loop hands back to the waiting thread.
struct ReadReply {
  /// The selection holds the kind asked for (for text and image reads).
  bool found = false;
  /// The content's bytes and the name of their type (UTF8_STRING, image/png, ...).
  std::string bytes;
  std::string type;
  platform::ClipboardHistory history = platform::ClipboardHistory::Allowed;
  platform::ClipboardOffers offers;
};

/// The history mark of the hint target's value: excluded exactly for "secret".
platform::ClipboardHistory history_of_hint(std::string_view value);

/// The text of selection bytes of `type`: STRING is Latin-1, every other text type is taken as
/// UTF-8; ill-formed bytes become U+FFFD and a terminating NUL goes. Fails past kMaxTextBytes.
core::Result<std::string> decode_clipboard_text(std::string_view type, std::string_view bytes);

/// The PNG image in `bytes` as RGBA rows; fails for an empty or unreadable image, another
/// format, and for one past kMaxImageBytes or kMaxImagePixels, before decoding its pixels.
core::Result<platform::ClipboardImage> decode_clipboard_image(std::string_view bytes);

}  // namespace quillorin::framework::gtk
