#pragma once
// The system clipboard as the text insertion uses it: text and images, read and written whole,
// each with the mark that keeps it out of clipboard history.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "platform/desktop.h"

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

/// What the insertion keeps of the user's clipboard: its text, else its image, else nothing.
using ClipboardContent = std::variant<std::monostate, ClipboardText, ClipboardImage>;

/// Each call opens the clipboard, does its work and closes it; a clipboard that another party
/// holds answers kClipboardBusyText once the facility's brief retries are spent. A call that
/// answered has finished: nothing of it runs later (a put that timed out never lands).
/// Threads: any; a read blocks its thread until the owner answers (within a bound), so a
/// thread whose loop may itself own the clipboard (a GUI main loop) must not read.
/// Ownership: the composition root creates it and shares it with the modules.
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
  /// Its text when it offers text and the text reads, else its image when it offers one,
  /// else nothing (also when it holds only other formats). Fails when it offers text or an
  /// image that cannot be read (the owner does not answer, past a bound). The default asks
  /// offers(), then get_text() and get_image(); a facility that can tell in fewer requests to
  /// the owner does so.
  virtual core::Result<ClipboardContent> get_content();
  virtual core::Result<void> set_text(std::string_view text, ClipboardHistory history) = 0;
  virtual core::Result<void> set_image(const ClipboardImage& image, ClipboardHistory history) = 0;

  // The primary selection (X11: what a middle click and, in terminals such as xterm, Shift+Insert
  // paste). Where the system has none, reads and puts fail.

  /// Its text; nullopt when it holds none; fails when it cannot be read.
  virtual core::Result<std::optional<ClipboardText>> get_primary_text();
  virtual core::Result<void> set_primary_text(std::string_view text, ClipboardHistory history);
  /// Gives the primary selection up when this process holds it.
  virtual void clear_primary() {}

  /// Whether the program that owns `window` has taken the content of this process's latest put
  /// of the clipboard, or of its latest put of the primary selection when that came after the
  /// clipboard's (the content itself, not only the list of its formats), waiting for it up to
  /// `limit`. Another program's transfer (a clipboard manager copying what was put) does not
  /// count. A facility that cannot tell who took the content answers false.
  virtual bool wait_for_fetch(WindowHandle window, std::chrono::milliseconds limit) = 0;

  /// At the end of the process, on the GUI main thread after its loop ended: hands the content
  /// this process holds on the clipboard (a restored copy of the user's, or the fallback text) to
  /// the session's clipboard manager where one runs, so that it outlives the process. Content
  /// kept out of clipboard history is never handed on.
  virtual void keep_after_exit() {}
};

/// A clipboard that holds nothing and refuses every put as held by another party (runs without
/// a display).
std::shared_ptr<Clipboard> make_null_clipboard();
/// A clipboard of the process's own, in memory: the clipboard and the primary selection hold
/// what was last put there, and no other program takes it (qcmd, which has no display).
std::shared_ptr<Clipboard> make_memory_clipboard();

}  // namespace quillorin::platform
