#pragma once
// The readers of what another program offers on a selection: the history hint, the text and
// the image (PNG), each bounded; and the encoders of the images this process offers. Pure
// functions (gdk-pixbuf, no display), run on the thread that asked; used by clipboard_x11 and
// the fuzz target.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/clipboard.h"

namespace quillorin::platform::x11 {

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

/// What a read of a selection hands back to the waiting thread.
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

/// An image format this process can offer its images in: the MIME type (the selection target)
/// and gdk-pixbuf's name of the format.
struct ImageFormat {
  std::string mime_type;
  std::string name;
};
/// Every format gdk-pixbuf writes, PNG first.
const std::vector<ImageFormat>& offered_image_formats();
/// The image in the format of that name ("png", "bmp", ...); fails for an empty image or a
/// format that cannot hold it.
core::Result<std::string> encode_clipboard_image(const platform::ClipboardImage& image, const std::string& format);

}  // namespace quillorin::platform::x11
