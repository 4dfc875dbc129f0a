// The hotkey parser. The input is a hotkey type, a line feed, then the value (no line feed: the
// type is "keyboard"). Any input: the answer is a spec or one of the fixed messages; an accepted
// spec's value reads back as the same spec, its label is its value (chords) and a stored binding
// shows the same spec; a keyboard spec has a key or a modifier and a mouse spec neither.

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

  auto spec = hotkey::parse_hotkey_spec(type, value);
  if (!spec.ok()) {
    QFUZZ_CHECK(is_fixed_message(spec.error()));
    return 0;
  }
  switch (spec->kind) {
    case hotkey::HotkeyKind::None:
      QFUZZ_CHECK(spec->value.empty() && spec->label.empty() && spec->key == 0 && spec->modifiers == 0);
      break;
    case hotkey::HotkeyKind::Keyboard:
      QFUZZ_CHECK(spec->key != 0 || spec->modifiers != 0);
      QFUZZ_CHECK(spec->modifiers <= 15);
      QFUZZ_CHECK(spec->value == spec->label);
      QFUZZ_CHECK(spec->key == 0 || hotkey::vk_to_key_label(spec->key).has_value());
      break;
    case hotkey::HotkeyKind::Mouse: QFUZZ_CHECK(spec->key == 0 && spec->modifiers == 0); break;
  }
  // The canonical value is a fixed point.
  const char* canonical_type = spec->kind == hotkey::HotkeyKind::Mouse ? "mouse" : "keyboard";
  auto again = hotkey::parse_hotkey_spec(canonical_type, spec->value);
  QFUZZ_CHECK(again.ok());
  if (spec->kind != hotkey::HotkeyKind::Mouse) {
    QFUZZ_CHECK(*again == *spec || spec->kind == hotkey::HotkeyKind::None);
  } else {
    QFUZZ_CHECK(again->mouse_button == spec->mouse_button && again->value == spec->value);
  }
  hotkey::HotkeyBinding binding;
  hotkey::store_binding(binding, *spec);
  const hotkey::HotkeySpec stored = hotkey::hotkey_binding_label(binding);
  QFUZZ_CHECK(stored.value == spec->value && stored.label == spec->label && stored.kind == spec->kind);
  return 0;
}
