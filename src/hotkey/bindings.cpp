/*
 * Turns the user's text for a hotkey into a binding and back into text. parse_hotkey_spec
 * normalises its two inputs and hands the value to parse_mouse or parse_chord, and their
 * successful results are built by mouse_hotkey or keyboard_hotkey, so equal shortcuts end up with
 * equal text however they were typed. store_binding then puts such a spec into the atomic record,
 * and hotkey_binding_label rebuilds a spec from that record with the same two builders.
 * hotkeys_conflict compares two specs by their codes and bits, not by their text. The only state
 * shared between calls is the binding the caller passes in.
 */
#include "hotkey/bindings.h"

#include <array>
#include <utility>
#include <vector>

#include "core/text.h"
#include "platform/virtual_keys.h"

namespace quillorin::hotkey {
namespace {

namespace vk = platform::vk;

// Tokens must be lower case, because key_code compares them exactly with input that
// parse_hotkey_spec has already lowered. One code may have several tokens.
struct NamedKey {
  std::string_view token;
  std::uint16_t code;
};

// Key tokens besides letters, digits and F-keys; the first token of each code is not its label.
constexpr std::array kNamedKeys{
    NamedKey{"backspace", vk::kBack},   NamedKey{"tab", vk::kTab},           NamedKey{"enter", vk::kReturn},
    NamedKey{"return", vk::kReturn},    NamedKey{"space", vk::kSpace},       NamedKey{"pageup", vk::kPrior},
    NamedKey{"page up", vk::kPrior},    NamedKey{"pagedown", vk::kNext},     NamedKey{"page down", vk::kNext},
    NamedKey{"end", vk::kEnd},          NamedKey{"home", vk::kHome},         NamedKey{"left", vk::kLeft},
    NamedKey{"arrowleft", vk::kLeft},   NamedKey{"arrow left", vk::kLeft},   NamedKey{"up", vk::kUp},
    NamedKey{"arrowup", vk::kUp},       NamedKey{"arrow up", vk::kUp},       NamedKey{"right", vk::kRight},
    NamedKey{"arrowright", vk::kRight}, NamedKey{"arrow right", vk::kRight}, NamedKey{"down", vk::kDown},
    NamedKey{"arrowdown", vk::kDown},   NamedKey{"arrow down", vk::kDown},   NamedKey{"delete", vk::kDelete},
    NamedKey{"del", vk::kDelete},
};

struct KeyLabel {
  std::uint16_t code;
  std::string_view label;
};

// One label per code. Each label in lower case must also be a token of kNamedKeys: keyboard_hotkey
// uses the label as the value, and that value has to parse again.
constexpr std::array kKeyLabels{
    KeyLabel{vk::kBack, "Backspace"}, KeyLabel{vk::kTab, "Tab"},      KeyLabel{vk::kReturn, "Enter"},
    KeyLabel{vk::kSpace, "Space"},    KeyLabel{vk::kPrior, "PageUp"}, KeyLabel{vk::kNext, "PageDown"},
    KeyLabel{vk::kEnd, "End"},        KeyLabel{vk::kHome, "Home"},    KeyLabel{vk::kLeft, "Left"},
    KeyLabel{vk::kUp, "Up"},          KeyLabel{vk::kRight, "Right"},  KeyLabel{vk::kDown, "Down"},
    KeyLabel{vk::kDelete, "Delete"},
};

std::optional<std::uint8_t> modifier_bit(std::string_view token) {
  if (token == "ctrl" || token == "control") return modifier::kCtrl;
  if (token == "shift") return modifier::kShift;
  if (token == "alt") return modifier::kAlt;
  if (token == "win" || token == "meta" || token == "super") return modifier::kWin;
  return std::nullopt;
}

// Expects a trimmed, lower-case token. A letter or digit is an offset from the first code of its
// range, so "k" gives vk::kA + 10.
std::optional<std::uint16_t> key_code(std::string_view token) {
  if (token.size() == 1) {
    const char c = token[0];
    if (c >= 'a' && c <= 'z') return static_cast<std::uint16_t>(vk::kA + (c - 'a'));
    if (c >= '0' && c <= '9') return static_cast<std::uint16_t>(vk::k0 + (c - '0'));
  }
  // A lone "f" was already taken as the letter above, so at least one character follows here. A
  // token such as "f5x" fails the digit test and falls through to the table.
  if (token.size() > 1 && token[0] == 'f') {
    unsigned n = 0;
    bool digits = true;
    for (char c : token.substr(1)) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      n = n * 10 + static_cast<unsigned>(c - '0');
      if (n > 24) break;  // no overflow on long runs of digits
    }
    // F1 to F24 are consecutive codes starting at 112: "f5" gives 5 + 111 = 116. With "f250" the
    // loop stops at 25, which this range rejects.
    if (digits && n >= 1 && n <= 24) return static_cast<std::uint16_t>(n + 111);
  }
  for (const NamedKey& k : kNamedKeys) {
    if (k.token == token) return k.code;
  }
  return std::nullopt;
}

HotkeySpec disabled_hotkey() { return HotkeySpec{}; }

// Leaves key and modifiers at 0. Each value set here is one that parse_mouse accepts, so a stored
// value can be read again.
HotkeySpec mouse_hotkey(HotkeyMouseButton button) {
  HotkeySpec out;
  out.kind = HotkeyKind::Mouse;
  out.mouse_button = button;
  switch (button) {
    case HotkeyMouseButton::Middle:
      out.value = "middle";
      out.label = "Middle Mouse";
      break;
    case HotkeyMouseButton::Mouse4:
      out.value = "mouse4";
      out.label = "Mouse 4";
      break;
    case HotkeyMouseButton::Mouse5:
      out.value = "mouse5";
      out.label = "Mouse 5";
      break;
  }
  return out;
}

// A key of 0 means a chord of modifiers alone, whose label is just their names.
HotkeySpec keyboard_hotkey(std::uint8_t modifiers, std::uint16_t key) {
  HotkeySpec out;
  out.kind = HotkeyKind::Keyboard;
  out.key = key;
  out.modifiers = modifiers;
  std::optional<std::string> key_label = key != 0 ? vk_to_key_label(key) : std::nullopt;
  // The view points into key_label, which therefore has to stay a local that outlives this call.
  out.label = join_key_labels(modifiers, key_label ? std::optional<std::string_view>(*key_label) : std::nullopt);
  out.value = out.label;
  return out;
}

core::Result<HotkeySpec> parse_mouse(std::string_view value) {
  if (value == "middle" || value == "middle mouse" || value == "mouse middle")
    return mouse_hotkey(HotkeyMouseButton::Middle);
  if (value == "mouse4" || value == "mouse 4" || value == "xbutton1") return mouse_hotkey(HotkeyMouseButton::Mouse4);
  if (value == "mouse5" || value == "mouse 5" || value == "xbutton2") return mouse_hotkey(HotkeyMouseButton::Mouse5);
  return core::err(std::string(kUnsupportedMouseText));
}

// Splits at "+" and sorts each token into a modifier bit or a key code. For "shift + ctrl + k" the
// bits become 2 | 1 = 3 and the key vk::kA + 10, which keyboard_hotkey labels "Ctrl + Shift + K".
core::Result<HotkeySpec> parse_chord(std::string_view value) {
  std::uint8_t modifiers = 0;
  std::uint16_t key = 0;
  std::size_t start = 0;
  // The last token ends at value.size(), which moves start one past it and ends the loop. With a
  // trailing "+", start equals the size, which substr still allows, and the token is empty.
  while (start <= value.size()) {
    std::size_t plus = value.find('+', start);
    if (plus == std::string_view::npos) plus = value.size();
    const std::string_view token = core::trim(value.substr(start, plus - start));
    start = plus + 1;
    if (token.empty()) continue;
    if (auto bit = modifier_bit(token)) {
      modifiers |= *bit;
      continue;
    }
    auto code = key_code(token);
    if (!code) return core::err(std::string(kUnsupportedKeyPrefix) + std::string(token));
    key = *code;
  }
  // Reached with both at 0 when the value held nothing but "+" and blanks.
  if (key == 0 && modifiers == 0) return core::err(std::string(kNoComboText));
  return keyboard_hotkey(modifiers, key);
}

}  // namespace

core::Result<HotkeySpec> parse_hotkey_spec(std::string_view hotkey_type, std::string_view hotkey_value) {
  const std::string type = core::full_lower(core::trim(hotkey_type));
  const std::string value = core::full_lower(core::trim(hotkey_value));
  // Tested before the type, so an empty value disables the hotkey for type "mouse" as well.
  if (value.empty()) return disabled_hotkey();
  if (type == "mouse") return parse_mouse(value);
  return parse_chord(value);
}

HotkeySpec hotkey_binding_label(const HotkeyBinding& binding) {
  // Each field is copied once, so the switch and the assignments after it work on the same values
  // even if another thread stores meanwhile.
  const HotkeyKind kind = binding.kind.load();
  const std::uint8_t modifiers = binding.modifiers.load();
  const std::uint16_t key = binding.key.load();
  const HotkeyMouseButton button = binding.mouse_button.load();
  HotkeySpec out;
  switch (kind) {
    case HotkeyKind::Keyboard: out = keyboard_hotkey(modifiers, key); break;
    case HotkeyKind::Mouse:
      // Only the middle button and the second extra button have names of their own.
      out = mouse_hotkey(button == HotkeyMouseButton::Middle   ? HotkeyMouseButton::Middle
                         : button == HotkeyMouseButton::Mouse5 ? HotkeyMouseButton::Mouse5
                                                               : HotkeyMouseButton::Mouse4);
      break;
    case HotkeyKind::None: out = disabled_hotkey(); break;
  }
  // The builders fill only the fields of their own kind, and the mouse case may have substituted a
  // button for the label. These lines report the fields as they were stored.
  out.key = key;
  out.kind = kind;
  out.modifiers = modifiers;
  out.mouse_button = button;
  return out;
}

std::string join_key_labels(std::uint8_t modifiers, std::optional<std::string_view> key_label) {
  std::vector<std::string_view> parts;
  if (modifiers & modifier::kCtrl) parts.push_back("Ctrl");
  if (modifiers & modifier::kShift) parts.push_back("Shift");
  if (modifiers & modifier::kAlt) parts.push_back("Alt");
  if (modifiers & modifier::kWin) parts.push_back("Win");
  if (key_label && !core::is_blank(*key_label)) parts.push_back(*key_label);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += " + ";
    out += parts[i];
  }
  return out;
}

// Virtual-key codes of letters and digits equal their ASCII capitals and digits, so the cast
// yields the character itself.
std::optional<std::string> vk_to_key_label(std::uint16_t code) {
  if (code >= vk::kA && code <= vk::kA + 25) return std::string(1, static_cast<char>(code));
  if (code >= vk::k0 && code <= vk::k0 + 9) return std::string(1, static_cast<char>(code));
  if (code >= vk::kF1 && code <= vk::kF24) return "F" + std::to_string(code - 111);
  for (const KeyLabel& k : kKeyLabels) {
    if (k.code == code) return std::string(k.label);
  }
  return std::nullopt;
}

// The answer is the same with the arguments swapped. Two keyed chords must match exactly: Ctrl + K
// and Ctrl + Shift + K do not conflict.
bool hotkeys_conflict(const HotkeySpec& candidate, const HotkeySpec& other) {
  if (candidate.kind == HotkeyKind::None || other.kind == HotkeyKind::None) return false;
  if (candidate.kind != other.kind) return false;
  if (candidate.kind == HotkeyKind::Mouse) return candidate.mouse_button == other.mouse_button;
  const bool candidate_has_key = candidate.key != 0;
  const bool other_has_key = other.key != 0;
  if (candidate_has_key && other_has_key) return candidate.key == other.key && candidate.modifiers == other.modifiers;
  if (!candidate_has_key && !other_has_key) return candidate.modifiers == other.modifiers;
  // A modifier-only chord M fires whenever a keyed chord K that holds all of M is pressed.
  const std::uint8_t only = candidate_has_key ? other.modifiers : candidate.modifiers;
  const std::uint8_t keyed = candidate_has_key ? candidate.modifiers : other.modifiers;
  // Ctrl + Shift (3) conflicts with Ctrl + Shift + K (3 & 3 = 3) but not with Ctrl + Alt + K (3 &
  // 5 = 1). Without the test for 0, an empty modifier set would match every keyed chord.
  return only != 0 && (only & keyed) == only;
}

void store_binding(HotkeyBinding& binding, const HotkeySpec& parsed) {
  binding.kind.exchange(parsed.kind);
  binding.modifiers.exchange(parsed.modifiers);
  binding.key.exchange(parsed.key);
  binding.mouse_button.exchange(parsed.mouse_button);
  // Both flags describe presses of the previous shortcut, so they must not carry over to the new
  // one.
  binding.key_down.exchange(false);
  binding.active.exchange(false);
}

}  // namespace quillorin::hotkey
