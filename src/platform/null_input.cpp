/*
 * Provides an input simulator and a clipboard that reach no display, together with shared bodies
 * of Clipboard, Simulator and InputSimulator. Those bodies are built on narrower calls such as
 * offers, get_text, key and is_key_down. The null clipboard refuses each read of text or image and
 * each write with an error text.
 */
#include "platform/clipboard.h"
#include "platform/input_simulator.h"

namespace quillorin::platform {
namespace {

class NullInputSimulator final : public InputSimulator {
 public:
  core::Result<std::unique_ptr<Simulator>> create() override {
    return core::err("input simulation is not available without a display");
  }
  bool is_key_down(std::uint8_t) override { return false; }
  void send_key_up(std::uint8_t) override {}
};

class NullClipboard final : public Clipboard {
 public:
  core::Result<ClipboardOffers> offers() override { return ClipboardOffers{}; }
  core::Result<ClipboardText> get_text() override { return core::err("the clipboard holds no text"); }
  core::Result<ClipboardImage> get_image() override { return core::err("the clipboard holds no image"); }
  core::Result<void> set_text(std::string_view, ClipboardHistory) override {
    return core::err(std::string(kClipboardBusyText));
  }
  core::Result<void> set_image(const ClipboardImage&, ClipboardHistory) override {
    return core::err(std::string(kClipboardBusyText));
  }
  bool wait_for_fetch(WindowHandle, std::chrono::milliseconds) override { return false; }
};

}  // namespace

// Text wins over an image. Text that is offered but cannot be read falls through to the image, and
// from then on only the image's outcome counts. With neither offered, the result is empty content,
// not an error.
core::Result<ClipboardContent> Clipboard::get_content() {
  Q_TRY_ASSIGN(offered, offers());
  if (offered.text) {
    if (auto text = get_text()) return ClipboardContent(std::move(text).value());
  }
  if (offered.image) {
    auto image = get_image();
    if (image) return ClipboardContent(std::move(image).value());
    return std::move(image).take_error();
  }
  if (offered.text) return core::err("the clipboard's text could not be read");
  return ClipboardContent();
}

core::Result<std::optional<ClipboardText>> Clipboard::get_primary_text() {
  return core::err("there is no primary selection");
}
core::Result<void> Clipboard::set_primary_text(std::string_view, ClipboardHistory) {
  return core::err("there is no primary selection");
}

// Presses the modifiers in order, clicks the key and releases in reverse: for A, B that is A down,
// B down, click, B up, A up. If B's press fails, the click is skipped and both are still released.
core::Result<void> Simulator::chord(const KeyChord& chord, std::uint64_t) {
  std::vector<std::uint8_t> pressed;
  core::Result<void> result;
  for (std::uint8_t vk : chord.modifiers) {
    // A failed press may still have gone down: it is released like the others.
    pressed.push_back(vk);
    result = key(vk, KeyDirection::Press);
    if (!result) break;
  }
  if (result) {
    switch (chord.key) {
      case ChordKey::Insert: result = key(kVkInsert, KeyDirection::Click); break;
      case ChordKey::LetterVByPlace: result = key_by_place(U'v', KeyDirection::Click); break;
      case ChordKey::LetterV: result = layout_key(U'v', KeyDirection::Click); break;
    }
  }
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
    core::Result<void> released = key(*it, KeyDirection::Release);
    // The first error is the one reported; a failed release does not stop the remaining ones.
    if (result && !released) result = std::move(released);
  }
  return result;
}

// Asks key by key, so the answer is not one snapshot; it keeps the order of `vks` and any
// duplicates.
std::vector<std::uint8_t> InputSimulator::keys_down(std::span<const std::uint8_t> vks) {
  std::vector<std::uint8_t> down;
  for (std::uint8_t vk : vks) {
    if (is_key_down(vk)) down.push_back(vk);
  }
  return down;
}

std::shared_ptr<InputSimulator> make_null_input_simulator() { return std::make_shared<NullInputSimulator>(); }
std::shared_ptr<Clipboard> make_null_clipboard() { return std::make_shared<NullClipboard>(); }

}  // namespace quillorin::platform
