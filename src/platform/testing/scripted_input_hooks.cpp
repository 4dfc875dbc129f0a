/*
 * Queues scripted input as functions and runs them one at a time on the thread that calls run(),
 * which passes them the installed sink. One mutex guards the queue, the sink pointer and the
 * recorded results, but it is released while the sink is called. A counter of posted but
 * unfinished entries lets wait_idle() tell when the verdicts are complete. install() has to come
 * before run() takes the first entry, because entries taken without a sink are dropped.
 */
#include "platform/testing/scripted_input_hooks.h"

#include <chrono>
#include <utility>

#include "platform/virtual_keys.h"

namespace quillorin::platform::testing {

void ScriptedInputHooks::set_install_report(HookInstallReport report) {
  std::lock_guard lock(mu_);
  report_ = report;
}

HookInstallReport ScriptedInputHooks::install(InputSink& sink) {
  std::lock_guard lock(mu_);
  sink_ = &sink;
  return report_;
}

void ScriptedInputHooks::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    // Quitting wins over queued entries: they stay undelivered and still count as in flight, so
    // wait_idle() would then time out.
    if (quit_) return;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // Copied under the lock because quit() may clear sink_ during the call. The sink must
    // therefore live until run() returns, not merely until quit().
    InputSink* sink = sink_;
    // The sink may call back into this object, for example to withhold the keyboard, and the
    // queued functions lock mu_ to store verdicts.
    lock.unlock();
    if (sink != nullptr) fn(*sink);
    lock.lock();
    // Lowered only after the function has returned, so an idle answer means its verdict is already
    // stored. An empty queue alone would not show that.
    --in_flight_;
    cv_.notify_all();
  }
}

void ScriptedInputHooks::quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  sink_ = nullptr;
  cv_.notify_all();
}

void ScriptedInputHooks::set_keyboard_withheld(bool withheld) {
  std::lock_guard lock(mu_);
  withheld_ = withheld;
  withheld_journal_.push_back(withheld);
}

void ScriptedInputHooks::set_mouse_buttons_withheld(MouseButtonSet buttons) {
  std::lock_guard lock(mu_);
  mouse_withheld_ = buttons;
}

void ScriptedInputHooks::post(std::function<void(InputSink&)> fn) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(fn));
  ++in_flight_;
  cv_.notify_all();
}

RawKeyboardInput ScriptedInputHooks::raw_record(std::uint16_t code, bool down) {
  RawKeyboardInput raw;
  raw.message = down ? msg::kKeyDown : msg::kKeyUp;
  raw.vkey = code;
  switch (code) {
    // The two Shift keys differ by make code, while the Ctrl and Alt pairs share a make code and
    // differ by the E0 flag. Other keys keep their own code and the default make code.
    case vk::kLShift:
      raw.vkey = vk::kShift;
      raw.make_code = 0x2A;
      break;
    case vk::kRShift:
      raw.vkey = vk::kShift;
      raw.make_code = msg::kRightShiftMakeCode;
      break;
    case vk::kLControl:
      raw.vkey = vk::kControl;
      raw.make_code = 0x1D;
      break;
    case vk::kRControl:
      raw.vkey = vk::kControl;
      raw.make_code = 0x1D;
      raw.flags = msg::kRiKeyE0;
      break;
    case vk::kLMenu:
      raw.vkey = vk::kMenu;
      raw.make_code = 0x38;
      break;
    case vk::kRMenu:
      raw.vkey = vk::kMenu;
      raw.make_code = 0x38;
      raw.flags = msg::kRiKeyE0;
      break;
    default: break;
  }
  return raw;
}

void ScriptedInputHooks::key(std::uint16_t code, bool down, Path path) {
  // Both paths post separate entries, hook first. The raw record is sent whatever the hook's
  // verdict was.
  if (path != Path::RawOnly) {
    post([this, code, down](InputSink& sink) {
      const HookVerdict verdict =
          sink.on_keyboard_hook(KeyboardHookInput{.message = down ? msg::kKeyDown : msg::kKeyUp, .vk_code = code});
      std::lock_guard lock(mu_);
      verdicts_.push_back(verdict);
    });
  }
  if (path != Path::HookOnly) {
    post([code, down](InputSink& sink) { sink.on_raw_keyboard(raw_record(code, down)); });
  }
}

void ScriptedInputHooks::mouse(std::uint32_t message, std::int32_t x, std::int32_t y, std::uint32_t mouse_data) {
  post([=, this](InputSink& sink) {
    const HookVerdict verdict =
        sink.on_mouse_hook(MouseHookInput{.message = message, .x = x, .y = y, .mouse_data = mouse_data});
    std::lock_guard lock(mu_);
    mouse_verdicts_.push_back(verdict);
  });
}

bool ScriptedInputHooks::wait_idle() {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return in_flight_ == 0; });
}

std::vector<HookVerdict> ScriptedInputHooks::keyboard_verdicts() const {
  std::lock_guard lock(mu_);
  return verdicts_;
}

bool ScriptedInputHooks::keyboard_withheld() const {
  std::lock_guard lock(mu_);
  return withheld_;
}

MouseButtonSet ScriptedInputHooks::mouse_buttons_withheld() const {
  std::lock_guard lock(mu_);
  return mouse_withheld_;
}

std::vector<HookVerdict> ScriptedInputHooks::mouse_verdicts() const {
  std::lock_guard lock(mu_);
  return mouse_verdicts_;
}

std::vector<bool> ScriptedInputHooks::withheld_journal() const {
  std::lock_guard lock(mu_);
  return withheld_journal_;
}

}  // namespace quillorin::platform::testing
