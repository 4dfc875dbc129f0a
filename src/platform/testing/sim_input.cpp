/*
 * Turns simulated input steps into journal entries and effects on a shared desktop. create() hands
 * out a Session that keeps a reference to its SimInput, so the SimInput must outlive it. A step
 * asks the owner for an injected error before it acts, and pasted or typed text also depends on
 * whether keys are swallowed. Keys pressed through a Session are kept in that Session, while the
 * keys the user holds are kept in the owner under its mutex; neither set feeds the other.
 */
#include "platform/testing/sim_input.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace quillorin::platform::testing {
namespace {

std::string vk_text(std::uint8_t vk) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", vk);
  return buf;
}

const char* direction_text(KeyDirection d) {
  switch (d) {
    case KeyDirection::Press: return "Press";
    case KeyDirection::Release: return "Release";
    case KeyDirection::Click: return "Click";
  }
  return "";
}

}  // namespace

// One simulator: keys it pressed are released when it goes.
class SimInput::Session final : public Simulator {
 public:
  explicit Session(SimInput& owner) : owner_(owner) { owner_.desktop_->note("Simulator.create"); }
  ~Session() override {
    // Writes journal entries only, in the order the keys were pressed.
    for (std::uint8_t vk : pressed_) owner_.desktop_->note("Key(" + vk_text(vk) + ",Release)");
    owner_.desktop_->note("Simulator.drop");
  }

  core::Result<void> move_mouse(std::int32_t x, std::int32_t y) override {
    owner_.desktop_->note("MoveMouse(" + std::to_string(x) + "," + std::to_string(y) + ")");
    // The attempt is already in the journal when it fails, but the pointer stays where it was.
    if (auto e = failure(Step::Move)) return core::err(*e);
    owner_.desktop_->set_cursor(Point{x, y});
    return core::ok();
  }

  core::Result<void> left_click() override {
    if (auto e = failure(Step::Click)) {
      owner_.desktop_->note("LeftClick failed");
      return core::err(*e);
    }
    owner_.desktop_->simulate_click();
    return core::ok();
  }

  core::Result<void> key(std::uint8_t vk, KeyDirection direction) override {
    owner_.desktop_->note("Key(" + vk_text(vk) + "," + direction_text(direction) + ")");
    if (auto e = failure(Step::Key)) return core::err(*e);
    // A failed press has returned above, so it is not remembered and gets no release entry from
    // the destructor. Click leaves pressed_ alone, as the key goes down and up in one step.
    if (direction == KeyDirection::Press) pressed_.push_back(vk);
    if (direction == KeyDirection::Release) std::erase(pressed_, vk);
    // Shift+Insert pastes the primary selection.
    const bool shift = std::find(pressed_.begin(), pressed_.end(), kVkShift) != pressed_.end();
    // Press and Click paste but Release does not, so a press followed by its release inserts the
    // text once.
    if (vk == kVkInsert && shift && direction != KeyDirection::Release && owner_.clipboard_ && !owner_.swallowing()) {
      if (auto t = owner_.clipboard_->fetch_primary(owner_.desktop_->foreground())) {
        owner_.desktop_->deliver_text(t->text);
      }
    }
    return core::ok();
  }

  core::Result<void> layout_key(char32_t c, KeyDirection direction) override {
    return letter("LayoutKey", c, direction);
  }

  core::Result<void> key_by_place(char32_t c, KeyDirection direction) override {
    return letter("KeyByPlace", c, direction);
  }

  core::Result<void> blank_key() override {
    owner_.desktop_->note("BlankKey");
    if (auto e = failure(Step::Key)) return core::err(*e);
    return core::ok();
  }

  // The chord goes only to the window in front when it is the one asked for.
  core::Result<void> chord(const KeyChord& chord, std::uint64_t window) override {
    // Window 0 names no target and skips the check. The comparison is made once, before the base
    // class runs the chord, so a mismatch sends none of its keys.
    if (window != 0 && owner_.desktop_->foreground() != window) {
      owner_.desktop_->note("Chord(focus elsewhere)");
      return core::err(std::string(kFocusMovedText));
    }
    return Simulator::chord(chord, window);
  }

  core::Result<void> text(std::string_view text, const TypingBounds&) override {
    // The journal gets the length in bytes, not the text: a two-byte UTF-8 letter is written as
    // Text(2).
    owner_.desktop_->note("Text(" + std::to_string(text.size()) + ")");
    if (auto e = failure(Step::Text)) return core::err(*e);
    if (text.find('\0') != std::string_view::npos) return core::err("the text holds a NUL character");
    // Swallowed text still answers ok, so the caller cannot tell from the result that nothing
    // landed.
    if (!owner_.swallowing()) owner_.desktop_->deliver_text(text);
    return core::ok();
  }

 private:
  std::optional<std::string> failure(Step step) { return owner_.failure(step); }

  // A letter's key; Ctrl+V pastes the clipboard's text.
  core::Result<void> letter(const char* what, char32_t c, KeyDirection direction) {
    std::string name(1, static_cast<char>(c));
    owner_.desktop_->note(std::string(what) + "(" + name + "," + direction_text(direction) + ")");
    if (auto e = failure(Step::LayoutKey)) return core::err(*e);
    // Looks only at keys pressed through this session; a Ctrl set with hold_key does not count.
    const bool control = std::find(pressed_.begin(), pressed_.end(), kVkControl) != pressed_.end();
    if (c == U'v' && control && direction != KeyDirection::Release && owner_.clipboard_ && !owner_.swallowing()) {
      if (auto t = owner_.clipboard_->fetch_text(owner_.desktop_->foreground())) {
        owner_.desktop_->deliver_text(t->text);
      }
    }
    return core::ok();
  }

  SimInput& owner_;
  std::vector<std::uint8_t> pressed_;
};

SimInput::SimInput(std::shared_ptr<SimDesktop> desktop, std::shared_ptr<FakeClipboard> clipboard)
    : desktop_(std::move(desktop)), clipboard_(std::move(clipboard)) {}

void SimInput::fail(Step step, std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  if (error) {
    failures_[step] = std::move(*error);
  } else {
    failures_.erase(step);
  }
}

void SimInput::swallow_keys(bool swallow) {
  std::lock_guard lock(mu_);
  swallow_ = swallow;
}

bool SimInput::swallowing() {
  std::lock_guard lock(mu_);
  return swallow_;
}

void SimInput::hold_key(std::uint8_t vk, bool stuck) {
  std::lock_guard lock(mu_);
  held_.insert(vk);
  // Calling again with stuck false does not undo an earlier stuck.
  if (stuck) stuck_.insert(vk);
}

core::Result<std::unique_ptr<Simulator>> SimInput::create() {
  if (std::optional<std::string> e = failure(Step::Create)) {
    desktop_->note("Simulator.create failed");
    return core::err(*e);
  }
  return std::unique_ptr<Simulator>(std::make_unique<Session>(*this));
}

// Takes mu_, which is not recursive, so callers must not hold it. The error is returned as a copy
// that stays valid after the lock is released.
std::optional<std::string> SimInput::failure(Step step) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(step);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

bool SimInput::is_key_down(std::uint8_t vk) {
  std::lock_guard lock(mu_);
  return held_.count(vk) != 0;
}

void SimInput::send_key_up(std::uint8_t vk) {
  desktop_->note("KeyUp(" + vk_text(vk) + ")");
  // Locked only after the journal entry, so mu_ is not held during the call into the desktop. A
  // stuck key stays in held_, and is_key_down goes on answering true for it.
  std::lock_guard lock(mu_);
  if (stuck_.count(vk) == 0) held_.erase(vk);
}

}  // namespace quillorin::platform::testing
