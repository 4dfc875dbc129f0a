#pragma once
// Synthetic keyboard and mouse input and the key-state queries of the text insertion, in the
// vocabulary of the Win32 calls the logic is written in (SendInput, keybd_event,
// GetAsyncKeyState, virtual-key codes). platform/x11 maps them to XTest; platform/testing
// simulates them on a SimDesktop.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quillorin::platform {

/// Virtual-key codes the insertion sends or queries.
inline constexpr std::uint8_t kVkTab = 0x09;
inline constexpr std::uint8_t kVkReturn = 0x0D;
inline constexpr std::uint8_t kVkShift = 0x10;
inline constexpr std::uint8_t kVkControl = 0x11;
inline constexpr std::uint8_t kVkMenu = 0x12;
inline constexpr std::uint8_t kVkInsert = 0x2D;
inline constexpr std::uint8_t kVkLWin = 0x5B;
inline constexpr std::uint8_t kVkRWin = 0x5C;
/// VK_RMENU: the right Alt where the layout makes it AltGr (X11's ISO Level 3 shift).
inline constexpr std::uint8_t kVkAltGr = 0xA5;
/// A code Win32 leaves unassigned, for X11's Hyper keys (Win32 has no such modifier).
inline constexpr std::uint8_t kVkHyper = 0xE8;

/// Press, release, or press and release.
enum class KeyDirection { Press, Release, Click };

/// Where one typing run may go and how long it may take.
struct TypingBounds {
  /// The top-level window the keys are for (a window handle of platform::Desktop; 0: the one
  /// that has the keyboard focus when typing begins). The focus is checked before every chunk
  /// of keys; once it is elsewhere no further key is sent and the typing fails with
  /// kFocusMovedText.
  std::uint64_t window = 0;
  /// The last key is to be sent by then: a text the facility expects to take longer is refused
  /// before its first key (kTypingTooSlowText), and one that falls behind stops before the chunk
  /// of keys that would not be sent in time (kTypingCutShortText); every wait of the run ends by
  /// then. None: no bound.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

/// The typing failure after which the keyboard focus was in another window.
inline constexpr std::string_view kFocusMovedText = "the keyboard focus left the window the text was typed into";
/// The typing refusal of a text that would not be typed within its bound.
inline constexpr std::string_view kTypingTooSlowText = "the text would not be typed in the time left";
/// The typing failure after keys of the text went to the window: it holds the text's beginning,
/// so the text is not to be inserted there another way as well.
inline constexpr std::string_view kTypingCutShortText = "the typing stopped before the end of the text";

/// The key a chord clicks.
enum class ChordKey {
  Insert,
  /// The key that gives "v" in the active layout (layout_key).
  LetterV,
  /// The same, or the key in its US place when the layout has none (key_by_place).
  LetterVByPlace,
};

/// A chord: the modifiers pressed in order, the key clicked, the modifiers released in reverse.
struct KeyChord {
  std::vector<std::uint8_t> modifiers;
  ChordKey key = ChordKey::LetterV;
};

/// One simulator: created for one operation and destroyed at its end. Destroying it releases
/// every key and button it still holds down.
/// Threads: the thread that created it.
class Simulator {
 public:
  virtual ~Simulator() = default;
  /// Moves the pointer to an absolute point in the coordinate space of GetCursorPos.
  virtual core::Result<void> move_mouse(std::int32_t x, std::int32_t y) = 0;
  /// Presses and releases the left mouse button.
  virtual core::Result<void> left_click() = 0;
  /// Sends a key by virtual-key code.
  virtual core::Result<void> key(std::uint8_t vk, KeyDirection direction) = 0;
  /// Sends the key that produces `c` in the active keyboard layout; fails when no key does.
  virtual core::Result<void> layout_key(char32_t c, KeyDirection direction) = 0;
  /// Sends the key that produces the ASCII letter `c` in the active layout or, when none does,
  /// the key in the letter's place on a US keyboard: programs that read a shortcut's letter by
  /// the key's place take it as `c` there.
  virtual core::Result<void> key_by_place(char32_t c, KeyDirection direction) = 0;
  /// Presses and releases a key that gives no symbol: it ends a mode that waits for the next key
  /// and gives the program no input.
  virtual core::Result<void> blank_key() = 0;
  /// Types UTF-8 text as Unicode input, independent of the layout: a line feed as Enter, a
  /// tab as Tab, every other character as itself, within `bounds`. An empty text types nothing;
  /// a text with a NUL fails and types nothing.
  virtual core::Result<void> text(std::string_view text, const TypingBounds& bounds = {}) = 0;
  /// Sends the chord to `window` (a top-level window handle of platform::Desktop; 0: wherever
  /// the focus is). Where the facility can, its keys go out together, only while the focus is in
  /// `window`, and with no modifier of the user's (a key held, a latched modifier) that would make
  /// it another chord; the user's modifier keys stay released. Fails with kFocusMovedText, nothing
  /// sent, when the focus is elsewhere. This default sends it key by key through key, layout_key
  /// and key_by_place, and releases every modifier that went down on every path.
  virtual core::Result<void> chord(const KeyChord& chord, std::uint64_t window);
};

/// The input simulation facility of the session.
/// Threads: any. Ownership: the composition root creates it and shares it with the modules.
class InputSimulator {
 public:
  virtual ~InputSimulator() = default;
  /// A simulator with the facility's default settings; the error is the facility's description.
  virtual core::Result<std::unique_ptr<Simulator>> create() = 0;
  /// GetAsyncKeyState's most significant bit: whether the key is down now. The generic
  /// kVkControl, kVkShift and kVkMenu stand for either key of their pair.
  virtual bool is_key_down(std::uint8_t vk) = 0;
  /// Those of `vks` that are down now, in their order: is_key_down for each, in one look at the
  /// keyboard where the facility can take one (each separate look is a trip to the display).
  virtual std::vector<std::uint8_t> keys_down(std::span<const std::uint8_t> vks);
  /// keybd_event(vk, 0, KEYEVENTF_KEYUP, 0): a key-up, with nothing awaited.
  virtual void send_key_up(std::uint8_t vk) = 0;
  /// The process is ending: typing in progress stops, and what the facility changed on the
  /// system for its input (borrowed keycodes) is put back. Later simulators cannot be created.
  virtual void end() {}
};

/// A facility without input: creating a simulator fails, no key is down, key-ups do nothing.
std::shared_ptr<InputSimulator> make_null_input_simulator();

}  // namespace quillorin::platform
