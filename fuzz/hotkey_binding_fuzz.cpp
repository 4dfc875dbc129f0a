// The hotkey parser. The input is a hotkey type, a line feed, then the value (no line feed: the
// type is "keyboard"). Any input: the answer is a parsed or one of the fixed messages; an accepted
// parsed's value reads back as the same parsed, its label is its value (chords) and a stored binding
// shows the same parsed; a keyboard parsed has a key or a modifier and a mouse parsed neither.

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "hotkey/bindings.h"

namespace {

namespace hotkey = quillorin::hotkey;

bool is_fixed_message(const std::string& error) {
  return error == hotkey::kNoComboText || error == hotkey::kUnsupportedMouseText ||
         error.starts_with(hotkey::kUnsupportedKeyPrefix);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quillorin::fuzz::as_text(data, size);
  const std::size_t lf = input.find('\n');
  const std::string_view type = lf == std::string_view::npos ? std::string_view("keyboard") : input.substr(0, lf);
  const std::string_view value = lf == std::string_view::npos ? input : input.substr(lf + 1);

  auto parsed = hotkey::parse_hotkey_spec(type, value);
  if (!parsed.ok()) {
    QFUZZ_CHECK(is_fixed_message(parsed.error()));
    return 0;
  }
  switch (parsed->kind) {
    case hotkey::HotkeyKind::None:
      QFUZZ_CHECK(parsed->value.empty() && parsed->label.empty() && parsed->key == 0 && parsed->modifiers == 0);
      break;
    case hotkey::HotkeyKind::Keyboard:
      QFUZZ_CHECK(parsed->key != 0 || parsed->modifiers != 0);
      QFUZZ_CHECK(parsed->modifiers <= 15);
      QFUZZ_CHECK(parsed->value == parsed->label);
      QFUZZ_CHECK(parsed->key == 0 || hotkey::vk_to_key_label(parsed->key).has_value());
      break;
    case hotkey::HotkeyKind::Mouse: QFUZZ_CHECK(parsed->key == 0 && parsed->modifiers == 0); break;
  }
  // The canonical value is a fixed point.
  const char* canonical_type = parsed->kind == hotkey::HotkeyKind::Mouse ? "mouse" : "keyboard";
  auto again = hotkey::parse_hotkey_spec(canonical_type, parsed->value);
  QFUZZ_CHECK(again.ok());
  if (parsed->kind != hotkey::HotkeyKind::Mouse) {
    QFUZZ_CHECK(*again == *parsed || parsed->kind == hotkey::HotkeyKind::None);
  } else {
    QFUZZ_CHECK(again->mouse_button == parsed->mouse_button && again->value == parsed->value);
  }
  hotkey::HotkeyBinding binding;
  hotkey::store_binding(binding, *parsed);
  const hotkey::HotkeySpec stored = hotkey::hotkey_binding_label(binding);
  QFUZZ_CHECK(stored.value == parsed->value && stored.label == parsed->label && stored.kind == parsed->kind);
  return 0;
}
