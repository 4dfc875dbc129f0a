#pragma once
// The two global hotkeys: the binding record, its text form (a hotkey type and value), the
// parser of that text, the canonical value and display label of a binding, and the conflict test
// between the two hotkeys.
//
// Threads: a HotkeyBinding is read and written from any thread without a lock; each field is an
// atomic cell of its own. Everything else here is plain text work on values.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quillorin::hotkey {

enum class HotkeyKind : std::uint8_t { Keyboard = 0, Mouse = 1, None = 2 };

/// Modifier bits; left and right keys share one.
namespace modifier {
inline constexpr std::uint8_t kCtrl = 1;
inline constexpr std::uint8_t kShift = 2;
inline constexpr std::uint8_t kAlt = 4;
inline constexpr std::uint8_t kWin = 8;
}  // namespace modifier

enum class HotkeyMouseButton : std::uint8_t { Middle = 3, Mouse4 = 4, Mouse5 = 5 };

/// One global hotkey. `key_down` and `active` are runtime state kept by the key handling.
struct HotkeyBinding {
  std::atomic<std::uint16_t> key{0};
  std::atomic<HotkeyKind> kind{HotkeyKind::None};
  std::atomic<std::uint8_t> modifiers{0};
  std::atomic<bool> key_down{false};
  std::atomic<HotkeyMouseButton> mouse_button{HotkeyMouseButton::Middle};
  std::atomic<bool> active{false};
};

/// The text view of a binding.
struct HotkeySpec {
  /// Canonical value: the label for a chord, "middle"/"mouse4"/"mouse5", empty when disabled.
  std::string value;
  /// Display label ("Ctrl + Shift + K", "Middle Mouse"); empty when disabled.
  std::string label;
  std::uint16_t key = 0;
  HotkeyKind kind = HotkeyKind::None;
  std::uint8_t modifiers = 0;
  HotkeyMouseButton mouse_button = HotkeyMouseButton::Middle;
  bool operator==(const HotkeySpec&) const = default;
};

inline constexpr std::string_view kNoComboText = "Choose a keyboard key, mouse button, or modifier combo.";
inline constexpr std::string_view kUnsupportedKeyPrefix = "Unsupported keyboard key: ";
inline constexpr std::string_view kUnsupportedMouseText = "Unsupported mouse button. Use Middle, Mouse 4, or Mouse 5.";
inline constexpr std::string_view kConflictText = "That shortcut is already used by the other hotkey.";

/// Reads a hotkey type and value (both trimmed and lower-cased): an empty value disables, the
/// type "mouse" names a button, anything else a keyboard chord. The error is a message for the user.
core::Result<HotkeySpec> parse_hotkey_spec(std::string_view hotkey_type, std::string_view hotkey_value);

/// The text view of a stored binding, one atomic load per field.
HotkeySpec hotkey_binding_label(const HotkeyBinding& binding);

/// "Ctrl", "Shift", "Alt", "Win" for the set bits in that order, then the key label when given
/// and not blank, joined with " + ".
std::string join_key_labels(std::uint8_t modifiers, std::optional<std::string_view> key_label);

/// "A".."Z", "0".."9", "F1".."F24" and the named keys of the key-name table; nothing otherwise.
std::optional<std::string> vk_to_key_label(std::uint16_t vk);

/// Whether `candidate` may not be stored because `other` already uses that shortcut.
bool hotkeys_conflict(const HotkeySpec& candidate, const HotkeySpec& other);

/// Stores `parsed` into `binding` (kind, modifiers, key, mouse button, then both runtime flags
/// cleared), each a sequentially consistent exchange.
void store_binding(HotkeyBinding& binding, const HotkeySpec& parsed);

}  // namespace quillorin::hotkey
