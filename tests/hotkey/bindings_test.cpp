/*
 * Checks how hotkey text becomes a key code, modifier flags and canonical labels, how stored
 * bindings turn back into text, and when two hotkeys conflict. Parsing is the base for the rest:
 * the round-trip test feeds generated labels through it and then through a stored binding, and the
 * conflict table parses both sides before comparing them. Results come back as a value or an
 * error, so a test asserts success before it reads the parsed fields.
 */
#include "hotkey/bindings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillorin::hotkey {
namespace {

constexpr std::uint8_t kCtrl = modifier::kCtrl;
constexpr std::uint8_t kShift = modifier::kShift;
constexpr std::uint8_t kAlt = modifier::kAlt;
constexpr std::uint8_t kWin = modifier::kWin;

// One parser input with its expected outcome. The same row shape serves accepted and refused
// input, and the error field decides which half of it is checked.
struct ParseCase {
  std::string type;
  std::string value;
  // Accepted: kind, key, modifiers, button, value, label. Refused: the error.
  HotkeyKind kind;
  std::uint16_t key;
  std::uint8_t modifiers;
  std::string canonical;
  std::string label;
  // Empty means the row must be accepted. On a refused row the fields from kind to label are
  // placeholders and are not compared.
  std::string error = {};
  // Compared for mouse rows alone, so keyboard and empty rows can leave the default.
  HotkeyMouseButton button = HotkeyMouseButton::Middle;
};

TEST(ParseHotkeySpec, Table) {
  // Text is split at plus signs, and parts are trimmed and matched without regard to case. Empty
  // parts drop out, so "++ctrl++7+" is Ctrl + 7, yet text made of plus signs alone is an error
  // while blank text is a valid None. Modifiers come out as Ctrl, Shift, Alt, Win whatever their
  // input order, and a later main key replaces an earlier one: "A + B" gives B. Function keys
  // count up from 0x70, so F07 is 0x70 + 6 = 0x76; leading zeros are accepted at length, and a
  // long run of nines is refused rather than wrapped into range.
  const std::vector<ParseCase> cases = {
      {"keyboard", "shift+CTRL + k", HotkeyKind::Keyboard, 'K', kCtrl | kShift, "Ctrl + Shift + K", "Ctrl + Shift + K"},
      {"keyboard", "Ctrl + Shift", HotkeyKind::Keyboard, 0, kCtrl | kShift, "Ctrl + Shift", "Ctrl + Shift"},
      {"keyboard", "Super + Space", HotkeyKind::Keyboard, 0x20, kWin, "Win + Space", "Win + Space"},
      {"keyboard", "Meta + Space", HotkeyKind::Keyboard, 0x20, kWin, "Win + Space", "Win + Space"},
      {"keyboard", "Control + K", HotkeyKind::Keyboard, 'K', kCtrl, "Ctrl + K", "Ctrl + K"},
      {"keyboard", "A + B", HotkeyKind::Keyboard, 'B', 0, "B", "B"},
      {"keyboard", "alt+alt+f4", HotkeyKind::Keyboard, 0x73, kAlt, "Alt + F4", "Alt + F4"},
      {"keyboard", "++ctrl++7+", HotkeyKind::Keyboard, '7', kCtrl, "Ctrl + 7", "Ctrl + 7"},
      {"", "F24", HotkeyKind::Keyboard, 0x87, 0, "F24", "F24"},
      {"anything", "F07", HotkeyKind::Keyboard, 0x76, 0, "F7", "F7"},
      {"keyboard", "f", HotkeyKind::Keyboard, 'F', 0, "F", "F"},
      {"keyboard", "win+alt+shift+ctrl+page up", HotkeyKind::Keyboard, 0x21, kCtrl | kShift | kAlt | kWin,
       "Ctrl + Shift + Alt + Win + PageUp", "Ctrl + Shift + Alt + Win + PageUp"},
      {"keyboard", "\u00a0Return\u3000", HotkeyKind::Keyboard, 0x0D, 0, "Enter", "Enter"},
      {"keyboard", "arrow left + del", HotkeyKind::Keyboard, 0x2E, 0, "Delete", "Delete"},
      {"KEYBOARD", "  ", HotkeyKind::None, 0, 0, "", ""},
      {"mouse", "", HotkeyKind::None, 0, 0, "", ""},
      {" Mouse ", "Mouse 4", HotkeyKind::Mouse, 0, 0, "mouse4", "Mouse 4", {}, HotkeyMouseButton::Mouse4},
      {"mouse", "XButton1", HotkeyKind::Mouse, 0, 0, "mouse4", "Mouse 4", {}, HotkeyMouseButton::Mouse4},
      {"mouse", "MOUSE4", HotkeyKind::Mouse, 0, 0, "mouse4", "Mouse 4", {}, HotkeyMouseButton::Mouse4},
      {"mouse", "xbutton2", HotkeyKind::Mouse, 0, 0, "mouse5", "Mouse 5", {}, HotkeyMouseButton::Mouse5},
      {"mouse", "Mouse Middle", HotkeyKind::Mouse, 0, 0, "middle", "Middle Mouse", {}, HotkeyMouseButton::Middle},
      // Refusals.
      {"keyboard", "Ctrl + Esc", {}, 0, 0, "", "", "Unsupported keyboard key: esc"},
      {"keyboard", "Foo + Bar", {}, 0, 0, "", "", "Unsupported keyboard key: foo"},
      {"keyboard", "+", {}, 0, 0, "", "", "Choose a keyboard key, mouse button, or modifier combo."},
      {"keyboard", "+ +", {}, 0, 0, "", "", "Choose a keyboard key, mouse button, or modifier combo."},
      {"keyboard", "F0", {}, 0, 0, "", "", "Unsupported keyboard key: f0"},
      {"keyboard", "F25", {}, 0, 0, "", "", "Unsupported keyboard key: f25"},
      {"keyboard", "F0000000000000000000007", HotkeyKind::Keyboard, 0x76, 0, "F7", "F7"},
      {"keyboard", "F99999999999999999999", {}, 0, 0, "", "", "Unsupported keyboard key: f99999999999999999999"},
      {"keyboard", "ctrl + page  up", {}, 0, 0, "", "", "Unsupported keyboard key: page  up"},
      {"keyboard", "Ctrl + Insert", {}, 0, 0, "", "", "Unsupported keyboard key: insert"},
      {"keyboard", "middle", {}, 0, 0, "", "", "Unsupported keyboard key: middle"},
      {"", "middle", {}, 0, 0, "", "", "Unsupported keyboard key: middle"},
      {"mouse", "left", {}, 0, 0, "", "", "Unsupported mouse button. Use Middle, Mouse 4, or Mouse 5."},
      {"mouse", "Ctrl + Middle", {}, 0, 0, "", "", "Unsupported mouse button. Use Middle, Mouse 4, or Mouse 5."},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.type + " / " + c.value);
    auto parsed = parse_hotkey_spec(c.type, c.value);
    // A refused row ends here, because there is no parsed value to read in the checks further
    // down.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->kind, c.kind);
    EXPECT_EQ(parsed->key, c.key);
    EXPECT_EQ(parsed->modifiers, c.modifiers);
    EXPECT_EQ(parsed->value, c.canonical);
    EXPECT_EQ(parsed->label, c.label);
    // The button carries meaning for mouse hotkeys alone; for the other kinds its value is left
    // unchecked.
    if (c.kind == HotkeyKind::Mouse) {
      EXPECT_EQ(parsed->mouse_button, c.button);
    }
  }
}

// Every label of the key table reads back as its own key, alone and inside a chord, and the stored
// binding shows the same text view.
TEST(ParseHotkeySpec, EveryLabelParsesBackToTheSameBinding) {
  int labelled = 0;
  // Walks the whole one-byte range of key codes and skips those without a label. The counter is
  // wider than a byte, so it can pass 0xFF and end the loop.
  for (std::uint32_t code = 0; code <= 0xFF; ++code) {
    auto label = vk_to_key_label(static_cast<std::uint16_t>(code));
    if (!label) continue;
    ++labelled;
    // Both elements are spelled as std::uint8_t because combining the flags with | promotes to
    // int, and a braced list in a range-for needs a single element type.
    for (std::uint8_t mods : {std::uint8_t{0}, std::uint8_t{kCtrl | kAlt}}) {
      const std::string text = join_key_labels(mods, *label);
      auto parsed = parse_hotkey_spec("keyboard", text);
      ASSERT_TRUE(parsed.ok()) << text;
      EXPECT_EQ(parsed->key, code) << text;
      EXPECT_EQ(parsed->modifiers, mods);
      EXPECT_EQ(parsed->label, text);
      HotkeyBinding binding;
      store_binding(binding, *parsed);
      // Compares the whole spec, so a field lost or changed by store_binding shows up here even
      // when the label text still matches.
      EXPECT_EQ(hotkey_binding_label(binding), *parsed);
    }
  }
  // The sum is 73. Without this count, a table that returned no labels would skip every code and
  // the test would pass having checked nothing. Adding or removing a labelled key means changing
  // it.
  EXPECT_EQ(labelled, 26 + 10 + 24 + 13);
}

TEST(Labels, JoinAndKeyLabels) {
  // The flags are given in reverse to show that the output order is fixed and does not follow the
  // argument.
  EXPECT_EQ(join_key_labels(kShift | kCtrl, std::nullopt), "Ctrl + Shift");
  EXPECT_EQ(join_key_labels(kWin | kAlt | kShift | kCtrl, "Q"), "Ctrl + Shift + Alt + Win + Q");
  EXPECT_EQ(join_key_labels(kAlt, "F4"), "Alt + F4");
  EXPECT_EQ(join_key_labels(0, "K"), "K");
  // A blank key label counts as no key, so no trailing separator is left behind.
  EXPECT_EQ(join_key_labels(kCtrl, " "), "Ctrl");
  EXPECT_EQ(join_key_labels(0, std::nullopt), "");
  EXPECT_EQ(vk_to_key_label(0x22), "PageDown");
  EXPECT_EQ(vk_to_key_label(0x87), "F24");
  EXPECT_EQ(vk_to_key_label(0x2D), std::nullopt);  // Insert
  EXPECT_EQ(vk_to_key_label(0x1B), std::nullopt);  // Escape
  EXPECT_EQ(vk_to_key_label(0x60), std::nullopt);  // keypad 0
}

TEST(HotkeyBindingLabel, StoredBindings) {
  HotkeyBinding b;
  EXPECT_EQ(hotkey_binding_label(b).label, "");
  b.kind = HotkeyKind::Mouse;
  b.mouse_button = HotkeyMouseButton::Mouse5;
  EXPECT_EQ(hotkey_binding_label(b).value, "mouse5");
  // A value cast from the number 9 still yields a label, "Mouse 4", rather than an empty one.
  b.mouse_button = static_cast<HotkeyMouseButton>(9);
  EXPECT_EQ(hotkey_binding_label(b).label, "Mouse 4");
  // The mouse button set above stays in the binding, but once the kind is Keyboard it has no part
  // in the label.
  b.kind = HotkeyKind::Keyboard;
  b.modifiers = kCtrl;
  b.key = 0x2D;  // a code without a label contributes nothing
  EXPECT_EQ(hotkey_binding_label(b).label, "Ctrl");
}

TEST(HotkeysConflict, Table) {
  struct Case {
    std::string candidate_type, candidate, other_type, other;
    bool conflict;
  };
  // A modifier-only chord conflicts with a keyed chord that holds all its modifiers, whichever
  // side is the candidate: Ctrl + Shift + Alt + K contains Ctrl + Shift, while Ctrl + K lacks
  // Shift. Two keyed chords, or two modifier-only chords, conflict when they are equal, so Ctrl +
  // Shift + Alt and Ctrl + Shift can coexist. Mouse hotkeys conflict on the same button, and an
  // empty hotkey conflicts with nothing.
  const std::vector<Case> cases = {
      {"keyboard", "Ctrl + Shift + K", "keyboard", "Ctrl + Shift", true},
      {"keyboard", "Ctrl + Shift + Alt + K", "keyboard", "Ctrl + Shift", true},
      {"keyboard", "Ctrl + K", "keyboard", "Ctrl + Shift", false},
      {"keyboard", "Ctrl + Alt", "keyboard", "Ctrl + Shift", false},
      {"keyboard", "Ctrl + Shift + Alt", "keyboard", "Ctrl + Shift", false},
      {"mouse", "middle", "keyboard", "Ctrl + Shift", false},
      {"keyboard", "Ctrl + Shift", "keyboard", "Ctrl + Shift", true},
      {"keyboard", "Ctrl", "keyboard", "Ctrl + Alt + K", true},
      {"keyboard", "Shift + K", "keyboard", "Ctrl + K", false},
      {"keyboard", "Ctrl + K", "keyboard", "Ctrl + K", true},
      {"keyboard", "K", "keyboard", "Ctrl + Shift", false},
      {"mouse", "mouse4", "mouse", "mouse 4", true},
      {"mouse", "middle", "mouse", "mouse5", false},
      {"keyboard", "", "keyboard", "Ctrl + Shift", false},
      {"keyboard", "Ctrl + Shift", "keyboard", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate + " vs " + c.other);
    auto a = parse_hotkey_spec(c.candidate_type, c.candidate);
    auto b = parse_hotkey_spec(c.other_type, c.other);
    // Both sides must parse before they are dereferenced. A failed assertion here leaves the whole
    // test, not just the current row.
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(hotkeys_conflict(*a, *b), c.conflict);
  }
}

}  // namespace
}  // namespace quillorin::hotkey
