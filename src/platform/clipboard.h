#pragma once
// The system clipboard as the text insertion uses it: text and images, read and written whole,
// each with the mark that keeps it out of clipboard history.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quillorin::platform {

/// "The native clipboard is not accessible due to being held by another party."
inline constexpr std::string_view kClipboardBusyText =
    "The native clipboard is not accessible due to being held by another party.";
/// The put of a text failed after the clipboard was opened.
inline constexpr std::string_view kClipboardPutTextFailedText =
    "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard";

/// Whether clipboard managers may keep the content in their history (and sync it). Excluded
/// content carries the marker of its platform (X11: the x-kde-passwordManagerHint target with
/// "secret"; Win32: ExcludeClipboardContentFromMonitorProcessing).
enum class ClipboardHistory { Allowed, Excluded };

struct ClipboardText {
  std::string text;
  ClipboardHistory history = ClipboardHistory::Allowed;
  bool operator==(const ClipboardText&) const = default;
};

/// An image as 8-bit RGBA pixels, rows top to bottom without padding.
struct ClipboardImage {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint8_t> rgba;
  ClipboardHistory history = ClipboardHistory::Allowed;
  bool operator==(const ClipboardImage&) const = default;
};

/// What the clipboard offers of the two kinds the insertion saves.
struct ClipboardOffers {
  bool text = false;
  bool image = false;
  bool operator==(const ClipboardOffers&) const = default;
};

/// Each call opens the clipboard, does its work and closes it; a clipboard that another party
/// holds answers kClipboardBusyText once the facility's brief retries are spent. A call that
/// answered has finished: nothing of it runs later (a put that timed out never lands).
/// Threads: any thread but the one that runs the GUI main loop (the real clipboard waits for
/// that loop). Ownership: the composition root creates it and shares it with the modules.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  /// Whether the clipboard holds text or an image; fails when that cannot be told.
  virtual core::Result<ClipboardOffers> offers() = 0;
  /// The clipboard's text; fails when it holds none or cannot be read.
  virtual core::Result<ClipboardText> get_text() = 0;
  /// The clipboard's image; fails when it holds none, cannot be read, or is larger than the
  /// facility reads (a bound in bytes and in pixels).
  virtual core::Result<ClipboardImage> get_image() = 0;
  virtual core::Result<void> set_text(std::string_view text, ClipboardHistory history) = 0;
  virtual core::Result<void> set_image(const ClipboardImage& image, ClipboardHistory history) = 0;

  // The primary selection (X11: what a middle click and, in terminals such as xterm, Shift+Insert
  // paste). Where the system has none, reads and puts fail.

  /// Its text; nullopt when it holds none; fails when it cannot be read.
  virtual core::Result<std::optional<ClipboardText>> get_primary_text();
  virtual core::Result<void> set_primary_text(std::string_view text, ClipboardHistory history);
  /// Gives the primary selection up when this process holds it.
  virtual void clear_primary() {}

  /// At the end of the process, on the GUI main thread after its loop ended: hands the content
  /// this process holds on the clipboard (a restored copy of the user's, or the fallback text) to
  /// the session's clipboard manager where one runs, so that it outlives the process. Content
  /// kept out of clipboard history is never handed on.
  virtual void keep_after_exit() {}
};

/// A clipboard that holds nothing and refuses every put as held by another party (runs without
/// a display).
std::shared_ptr<Clipboard> make_null_clipboard();

}  // namespace quillorin::platform
