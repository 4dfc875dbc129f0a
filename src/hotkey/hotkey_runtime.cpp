/*
 * Turns raw key and mouse input into named hotkey events for two bindings, and records a new
 * hotkey while capture mode is on. Both keyboard paths meet in handle_key_event, which drops
 * duplicates, updates the held-modifier flags and then feeds either the capture or the two
 * bindings. Results go into a bounded channel without waiting, and the forwarder thread emits them
 * to the application. The mouse and hook-side keyboard paths also answer with a verdict that
 * withholds some input from other applications. open_channel must run before events can leave;
 * until then they are dropped. Starting, ending or timing out a capture clears the same runtime
 * flags that the bindings use.
 */
#include "hotkey/hotkey_runtime.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "activity_log/activity_log.h"
#include "core/json_record.h"
#include "core/startup_trace.h"
#include "core/text.h"
#include "core/thread_name.h"
#include "platform/virtual_keys.h"

namespace quillorin::hotkey {
namespace {

namespace vk = platform::vk;
namespace msg = platform::msg;
using Clock = std::chrono::steady_clock;

// The generic, left and right codes of a modifier give the same bit, so a binding made with Ctrl
// accepts either Ctrl key.
std::optional<std::uint8_t> modifier_of(std::uint16_t code) {
  switch (code) {
    case vk::kShift:
    case vk::kLShift:
    case vk::kRShift: return modifier::kShift;
    case vk::kControl:
    case vk::kLControl:
    case vk::kRControl: return modifier::kCtrl;
    case vk::kMenu:
    case vk::kLMenu:
    case vk::kRMenu: return modifier::kAlt;
    case vk::kLWin:
    case vk::kRWin: return modifier::kWin;
    default: return std::nullopt;
  }
}

// The keys a capture withholds, and their slot in withheld_down_.
std::optional<std::size_t> withheld_slot(std::uint16_t code) {
  // Slots 0 to 2 index the three entries of withheld_down_; another key here needs a larger array.
  switch (code) {
    case vk::kLWin: return 0;
    case vk::kRWin: return 1;
    case vk::kEscape: return 2;
    default: return std::nullopt;
  }
}

// Down or up for the four key messages; nothing for any other message.
std::optional<bool> key_message_down(std::uint32_t message) {
  if (message == msg::kKeyDown || message == msg::kSysKeyDown) return true;
  if (message == msg::kKeyUp || message == msg::kSysKeyUp) return false;
  return std::nullopt;
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

std::string install_status(const std::optional<std::uint32_t>& error) {
  return error ? "failed err=" + std::to_string(*error) : std::string("ok");
}

}  // namespace

core::Json to_json(const HotkeyState& state) {
  return core::record_json(
      state, core::field("enabled", &HotkeyState::enabled), core::field("hotkey_type", &HotkeyState::hotkey_type),
      core::field("hotkey_value", &HotkeyState::hotkey_value), core::field("hotkey_label", &HotkeyState::hotkey_label));
}

HotkeyRuntime::HotkeyRuntime(HotkeyServices services) : services_(std::move(services)) {
  // An empty clock function would throw on the first key event, so a caller that clears it gets
  // the steady clock back.
  if (!services_.clock) services_.clock = [] { return Clock::now(); };
  // Initial contents: the momentary chord Ctrl + Shift, the toggle hotkey disabled.
  momentary_.kind.store(HotkeyKind::Keyboard);
  momentary_.modifiers.store(modifier::kCtrl | modifier::kShift);
}

HotkeyRuntime::~HotkeyRuntime() {
  // Without a spawn there is nothing to join, and threads_[0] below would be out of range.
  if (threads_.empty()) return;
  // Raised before the notification, so a watchdog that wakes from it finds the flag set and leaves
  // its loop.
  stopping_.store(true);
  watchdog_signal_.notify_all();
  std::shared_ptr<platform::InputHooks> hooks;
  {
    std::lock_guard lock(hooks_mu_);
    hooks = hooks_;
  }
  // The hook thread sits in hooks->run(), so it has to be told to quit before the join below can
  // return.
  if (hooks) hooks->quit();
  // The forwarder (first) ends when the channel closes, so it goes last, after every sender.
  for (std::size_t i = threads_.size(); i-- > 1;) threads_[i].join();
  // Lowered before the reset, so that a later send_hook_event returns early and does not reach
  // into an empty optional.
  sender_set_.store(false);
  sender_.reset();
  threads_[0].join();
}

// --- Bindings ------------------------------------------------------------------------------------

HotkeyBinding* HotkeyRuntime::select(std::string_view normalized_target, HotkeyBinding** other) {
  if (normalized_target == "momentary") {
    *other = &toggle_;
    return &momentary_;
  }
  if (normalized_target == "toggle") {
    *other = &momentary_;
    return &toggle_;
  }
  // Here `other` is left untouched, so callers test the result before they use it.
  return nullptr;
}

core::Result<void> HotkeyRuntime::register_hotkey(std::string_view target, std::string_view hotkey_type,
                                                  std::string_view hotkey_value) {
  const std::string normalized = core::full_lower(core::trim(target));
  HotkeyBinding* other = nullptr;
  HotkeyBinding* binding = select(normalized, &other);
  // This check, the parse and the conflict test all come before store_binding, which is why a
  // refusal leaves the old hotkey in place.
  if (binding == nullptr) return core::err(std::string(kUnknownTargetText));
  Q_TRY_ASSIGN(parsed, parse_hotkey_spec(hotkey_type, hotkey_value));
  // Compared with the other binding alone, so giving a target the hotkey it already has is no
  // conflict with itself.
  if (hotkeys_conflict(parsed, hotkey_binding_label(*other))) return core::err(std::string(kConflictText));
  store_binding(*binding, parsed);
  // Modifiers held during the change stop counting until their next key-down: with Ctrl held here,
  // the mask is empty afterwards, so the new hotkey needs a fresh press.
  clear_held_flags();
  // Before the listeners are spawned there are no hooks and this does nothing; hook_thread_main
  // repeats it once they are installed.
  withhold_bound_buttons();
  write_error_line("[hotkey] target=" + normalized + " mode=" + std::to_string(static_cast<int>(parsed.kind)) +
                   " value=" + parsed.value + " label=" + parsed.label + "\n");
  return core::ok();
}

core::Result<HotkeyState> HotkeyRuntime::get_registered_hotkey_state(std::string_view target) {
  HotkeyBinding* other = nullptr;
  HotkeyBinding* binding = select(core::full_lower(core::trim(target)), &other);
  if (binding == nullptr) return core::err(std::string(kUnknownTargetText));
  const HotkeySpec shown = hotkey_binding_label(*binding);
  // A disabled hotkey also reports the type "keyboard", so readers must look at `enabled` to tell
  // the two apart.
  return HotkeyState{.enabled = shown.kind != HotkeyKind::None,
                     .hotkey_type = shown.kind == HotkeyKind::Mouse ? "mouse" : "keyboard",
                     .hotkey_value = shown.value,
                     .hotkey_label = shown.label};
}

std::string HotkeyRuntime::get_registered_hotkey_display() { return hotkey_binding_label(momentary_).label; }

// --- Hand-off and log ------------------------------------------------------------------------------

void HotkeyRuntime::send_hook_event(HookEvent event) {
  // The acquire pairs with the release store in open_channel: whoever sees the flag raised also
  // sees a fully built sender_.
  if (!sender_set_.load(std::memory_order_acquire)) return;
  // A full channel or one without a receiver drops the record: the input path never waits.
  if (core::startup_trace_on()) core::startup_mark("hotkey queued " + std::string(hook_event_name(event)));
  (void)sender_->try_send(std::move(event));
}

std::optional<core::Receiver<HookEvent>> HotkeyRuntime::open_channel(framework::App* app) {
  std::optional<core::Receiver<HookEvent>> out;
  // A second call skips the body and answers an empty optional, which spawn_hotkey_listeners takes
  // as the sign not to start a second set of threads.
  std::call_once(channel_once_, [&] {
    auto [sender, receiver] = core::bounded_channel<HookEvent>(kHookEventCapacity);
    sender_.emplace(std::move(sender));
    sender_set_.store(true, std::memory_order_release);
    out.emplace(std::move(receiver));
    app_.store(app);
  });
  return out;
}

void HotkeyRuntime::log_hotkey_activity(std::string_view level, std::string_view message) {
  framework::App* app = app_.load();
  if (app == nullptr) return;
  (void)activity_log::append_activity_log(*app, std::string(level), "hotkey", std::string(message));
}

void HotkeyRuntime::write_error_line(std::string_view line) {
  if (services_.error_line) {
    services_.error_line(line);
    return;
  }
  // Written by length because a string_view need not end in a null character.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// --- Threads -------------------------------------------------------------------------------------

void HotkeyRuntime::spawn_hotkey_listeners(framework::App& app, std::shared_ptr<platform::InputHooks> hooks) {
  auto receiver = open_channel(&app);
  if (!receiver) return;
  {
    // Stored before any thread starts, since the hook thread reads hooks_ first thing and returns
    // at once when it is null.
    std::lock_guard lock(hooks_mu_);
    hooks_ = std::move(hooks);
  }
  try {
    // The forwarder must stay at index 0, because the destructor joins that entry last. `app` is
    // held by reference and has to outlive this thread.
    threads_.emplace_back([this, receiver = std::move(*receiver), &app]() mutable {
      core::name_this_thread("hotkey-forward");
      forwarder_main(std::move(receiver), app);
    });
    threads_.emplace_back([this] {
      core::name_this_thread("hotkey-hook");
      hook_thread_main();
    });
    threads_.emplace_back([this] {
      core::name_this_thread("hotkey-watchdog");
      watchdog_main();
    });
  } catch (const std::exception& e) {
    // The application does not run without its hotkey threads.
    write_error_line(std::string("[hotkey] cannot start the hotkey threads: ") + e.what() + "\n");
    std::abort();
  }
}

void HotkeyRuntime::forwarder_main(core::Receiver<HookEvent> receiver, framework::App& app) {
  // Ends when the channel is closed and drained. A failed emit is written to the error line and
  // the loop goes on with the next event.
  while (auto event = receiver.recv()) {
    if (core::startup_trace_on()) core::startup_mark("hotkey emit " + std::string(hook_event_name(*event)));
    auto emitted = app.emit(hook_event_name(*event), hook_event_payload(*event));
    if (!emitted.ok()) write_error_line("[hotkey] Emit error: " + emitted.error() + "\n");
  }
}

void HotkeyRuntime::hook_thread_main() {
  std::shared_ptr<platform::InputHooks> hooks;
  {
    // Copies the pointer and lets go of the lock. Holding it through run() would block
    // set_keyboard_withheld and the destructor, which take the same lock.
    std::lock_guard lock(hooks_mu_);
    hooks = hooks_;
  }
  if (!hooks) return;
  // Each of the three sources reports its own error, and a failure is logged without ending the
  // thread, so the remaining sources still work.
  const platform::HookInstallReport installed = hooks->install(*this);
  const std::string report = "hook_install keyboard=" + install_status(installed.keyboard_error) +
                             " mouse=" + install_status(installed.mouse_error) +
                             " raw_input=" + install_status(installed.raw_input_error);
  write_error_line("[hotkey] " + report + "\n");
  log_hotkey_activity("info", report);
  // Hotkeys may have been registered before the hooks existed, so the bound mouse buttons are
  // handed over now.
  withhold_bound_buttons();
  hooks->run();
}

bool HotkeyRuntime::wait_for_watchdog_idle(std::uint64_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(watchdog_idle_mu_);
  // The count is a running total that is never reset, so a number already reached answers true at
  // once; running out of time answers false.
  return watchdog_idle_cv_.wait_for(lock, limit, [&] { return watchdog_idle_count_ >= n; });
}

void HotkeyRuntime::watchdog_main() {
  unsigned running_wakes = 0;
  while (!stopping_.load()) {
    // Read before the two flags below. A stop or a new capture sets its flag first and notifies
    // afterwards, so one that comes after this read moves the generation past `seen`, and the
    // waits do not sleep through it.
    const std::uint64_t seen = watchdog_signal_.generation();
    // Catches a stop whose notification was already counted in `seen`; waiting on that generation
    // would miss it and hang the join.
    if (stopping_.load()) break;
    if (!capture_active_.load()) {
      // Nothing to watch: sleep until a capture begins or the runtime stops.
      running_wakes = 0;
      {
        std::lock_guard lock(watchdog_idle_mu_);
        ++watchdog_idle_count_;
      }
      watchdog_idle_cv_.notify_all();
      watchdog_signal_.wait(seen);
      continue;
    }
    // A notification restarts the loop, so a full 200 ms without one must pass before a wake is
    // counted.
    if (watchdog_signal_.wait_for(seen, kWatchdogSleep)) continue;  // stopping, or a new capture
    watchdog_wake(running_wakes);
  }
}

// --- Key and mouse handling ----------------------------------------------------------------------

std::uint8_t HotkeyRuntime::modifier_mask() const {
  std::uint8_t mask = 0;
  if (ctrl_held_.load()) mask |= modifier::kCtrl;
  if (shift_held_.load()) mask |= modifier::kShift;
  if (alt_held_.load()) mask |= modifier::kAlt;
  if (win_held_.load()) mask |= modifier::kWin;
  return mask;
}

void HotkeyRuntime::clear_held_flags() {
  ctrl_held_.exchange(false);
  shift_held_.exchange(false);
  alt_held_.exchange(false);
  win_held_.exchange(false);
}

// Forgets a held hotkey without queueing a release event. Callers that need to tell the
// application send their own event, such as the cancel event for Escape.
void HotkeyRuntime::reset_runtime_flags() {
  for (HotkeyBinding* b : {&momentary_, &toggle_}) {
    b->key_down.exchange(false);
    b->active.exchange(false);
  }
  clear_held_flags();
}

platform::HookVerdict HotkeyRuntime::on_keyboard_hook(const platform::KeyboardHookInput& input) {
  const std::optional<bool> down = key_message_down(input.message);
  if (!down) return platform::HookVerdict::Pass;
  const auto code = static_cast<std::uint16_t>(input.vk_code & 0xFFFFu);
  keyboard_events_.fetch_add(1);
  // Read before the handling, which may end the capture.
  const bool was_capturing = capture_active_.load();
  // begin_hotkey_capture raises the generation before it sets capture_active_, so when the flag
  // was seen set, this number is not older than that capture.
  const std::uint64_t generation = capture_generation_.load();
  // The verdict below does not depend on whether this call dropped the event as a duplicate, so a
  // repeated Win key-down in a capture is withheld as well.
  handle_key_event(code, *down, !*down);
  if (!was_capturing) return platform::HookVerdict::Pass;
  const std::optional<std::size_t> slot = withheld_slot(code);
  if (!slot) return platform::HookVerdict::Pass;
  if (*down) {
    // Real generations start at 1, which leaves 0 free to mean that nothing was withheld.
    withheld_down_[*slot] = generation;
    return platform::HookVerdict::Withhold;
  }
  // A key-up goes through unless this capture withheld its key-down: the applications saw that
  // down and would otherwise think the key is still held.
  if (withheld_down_[*slot] != generation) return platform::HookVerdict::Pass;
  // Example: in capture 3 a lone Win key goes down and slot 0 becomes 3. Its key-up completes the
  // capture inside handle_key_event, but was_capturing was read before that and the slot still
  // holds 3, so the key-up is withheld too.
  withheld_down_[*slot] = 0;
  return platform::HookVerdict::Withhold;
}

void HotkeyRuntime::on_raw_keyboard(const platform::RawKeyboardInput& input) {
  const std::optional<bool> down = key_message_down(input.message);
  if (!down) return;
  raw_events_.fetch_add(1);
  // The hook reports left and right modifiers apart; raw input reports the generic key.
  std::uint16_t code = input.vkey;
  // The duplicate check compares key codes, so the generic code has to become the sided one the
  // hook reports. Otherwise one press of right Ctrl would arrive as two different keys and be
  // handled twice.
  if (code == vk::kShift)
    code = input.make_code == msg::kRightShiftMakeCode ? vk::kRShift : vk::kLShift;
  else if (code == vk::kControl)
    code = (input.flags & msg::kRiKeyE0) ? vk::kRControl : vk::kLControl;
  else if (code == vk::kMenu)
    code = (input.flags & msg::kRiKeyE0) ? vk::kRMenu : vk::kLMenu;
  // Raw input has no verdict to give: this path can feed the bindings and the capture but cannot
  // withhold a key.
  handle_key_event(code, *down, !*down);
}

void HotkeyRuntime::handle_key_event(std::uint16_t code, bool down, bool up) {
  {
    // The lock covers the comparison and the update, since both keyboard paths share this record,
    // and is released before any event is sent.
    std::lock_guard lock(last_key_mu_);
    const Clock::time_point now = services_.clock();
    const bool same = last_key_.at && last_key_.vk == code && last_key_.down == down;
    // A clock that steps back gives zero, which counts as a duplicate.
    const auto since = same ? std::max(now - *last_key_.at, Clock::duration::zero()) : Clock::duration::zero();
    // Stored even when the event is then dropped, so the window slides. Key-downs at 0, 20 and 40
    // ms are handled once, as each is 20 ms after the one before; the next at 75 ms is exactly 35
    // ms later and is handled.
    last_key_ = LastKeyEvent{code, down, now};
    if (same && since < kDuplicateWindow) return;
  }
  if (auto bit = modifier_of(code)) {
    std::atomic<bool>& flag = *bit == modifier::kCtrl    ? ctrl_held_
                              : *bit == modifier::kShift ? shift_held_
                              : *bit == modifier::kAlt   ? alt_held_
                                                         : win_held_;
    // Updated before any mask is read, in capture mode too, so the mask for a modifier's key-up no
    // longer contains that modifier.
    flag.exchange(down);
  }
  // Outside a capture Escape drops whatever is held and sends the cancel event in place of a
  // release. During a capture it is left to handle_capture_key, which ends the capture instead.
  if (code == vk::kEscape && down && !capture_active_.load()) {
    reset_runtime_flags();
    queue_hotkey_event(kHotkeyCancelEvent);
  }
  if (capture_active_.load()) {
    handle_capture_key(code, down, up);
    return;
  }
  const std::uint8_t mask = modifier_mask();
  evaluate_keyboard(momentary_, true, code, down, mask);
  evaluate_keyboard(toggle_, false, code, down, mask);
}

void HotkeyRuntime::engage(HotkeyBinding& binding, bool momentary) {
  // Set before the event goes out and cleared on release, so auto-repeat does not engage again.
  // For the toggle hotkey it means that the keys are held, not that the toggled function is on.
  binding.active.exchange(true);
  if (services_.capture_insert_target) services_.capture_insert_target();
  queue_hotkey_event(momentary ? kHotkeyPressedEvent : kHotkeyToggleEvent);
}

void HotkeyRuntime::evaluate_keyboard(HotkeyBinding& binding, bool momentary, std::uint16_t code, bool down,
                                      std::uint8_t mask) {
  // A disabled binding takes this way out too, so it can never match a key.
  if (binding.kind.load() != HotkeyKind::Keyboard) {
    // A key event ends a held mouse-button hotkey.
    if (binding.active.exchange(false) && momentary) queue_hotkey_event(kHotkeyReleasedEvent);
    return;
  }
  const std::uint16_t key = binding.key.load();
  // Remembered across events, because a later modifier change is judged with this key still held.
  if (key != 0 && code == key) binding.key_down.exchange(down);
  const std::uint8_t modifiers = binding.modifiers.load();
  // The mask must be equal, not merely contain the modifiers. For Ctrl + Shift without a key, Ctrl
  // alone does not match, adding Shift does, and adding Alt as well breaks the match and releases
  // the hotkey. Key 0 with no modifiers is excluded, or it would match whenever nothing is held.
  const bool matched = mask == modifiers && ((key != 0 && binding.key_down.load()) || (key == 0 && modifiers != 0));
  const bool active = binding.active.load();
  // Only a change of state acts. The toggle hotkey sends its event on engaging; its release is
  // silent and just makes it ready for the next press.
  if (matched && !active) {
    engage(binding, momentary);
  } else if (!matched && active) {
    binding.active.exchange(false);
    if (momentary) queue_hotkey_event(kHotkeyReleasedEvent);
  }
}

platform::HookVerdict HotkeyRuntime::on_mouse_hook(const platform::MouseHookInput& input) {
  std::optional<HotkeyMouseButton> button;
  bool down = false;
  switch (input.message) {
    case msg::kMButtonDown:
    case msg::kMButtonUp:
      button = HotkeyMouseButton::Middle;
      down = input.message == msg::kMButtonDown;
      break;
    case msg::kXButtonDown:
    case msg::kXButtonUp: {
      // The high 16 bits carry which X button it was. A value that is neither of the two known
      // ones leaves `button` empty, and the click passes through.
      const auto which = static_cast<std::uint16_t>(input.mouse_data >> 16);
      if (which == msg::kXButton1) button = HotkeyMouseButton::Mouse4;
      if (which == msg::kXButton2) button = HotkeyMouseButton::Mouse5;
      down = input.message == msg::kXButtonDown;
      break;
    }
    default: break;
  }

  // The first press of the middle or a side button completes the capture. Left and right clicks
  // pass without an event here, so the user can still operate the window, for instance to cancel.
  if (capture_active_.load()) {
    if (button && down) {
      capture_debug("mouse event observed while capture active");
      send_hook_event(hook_event::MouseCaptured{*button == HotkeyMouseButton::Middle   ? "middle"
                                                : *button == HotkeyMouseButton::Mouse4 ? "mouse4"
                                                                                       : "mouse5"});
      capture_debug("mouse capture finalized");
      leave_capture();
    }
    return platform::HookVerdict::Pass;
  }

  if (button) {
    bool matched = false;
    for (auto [binding, momentary] : {std::pair{&momentary_, true}, std::pair{&toggle_, false}}) {
      if (binding->kind.load() != HotkeyKind::Mouse || binding->mouse_button.load() != *button) continue;
      // Set for presses and releases alike, even when the state does not change, so that an
      // application never gets one half of a withheld click.
      matched = true;
      if (down && !binding->active.load()) {
        engage(*binding, momentary);
      } else if (!down && binding->active.load()) {
        binding->active.exchange(false);
        if (momentary) queue_hotkey_event(kHotkeyReleasedEvent);
      }
    }
    // A hotkey's clicks reach no application: a middle click would paste the primary selection
    // into the window under the pointer with every dictation.
    if (matched) return platform::HookVerdict::Withhold;
  }

  // Ordinary clicks are reported with their position and still pass. A press counts for the left
  // and right buttons, a release for the left one alone.
  if (input.message == msg::kLButtonDown || input.message == msg::kRButtonDown) {
    send_hook_event(hook_event::MouseClicked{input.x, input.y});
  } else if (input.message == msg::kLButtonUp) {
    send_hook_event(hook_event::MouseReleased{input.x, input.y});
  }
  return platform::HookVerdict::Pass;
}

// --- Capture mode --------------------------------------------------------------------------------

void HotkeyRuntime::capture_debug(std::string_view message) {
  // The variable is looked up on the first call and the answer kept, so later changes to it have
  // no effect. Only "1", with surrounding space ignored, turns the lines on.
  std::call_once(debug_once_, [this] {
    if (services_.env == nullptr) return;
    const std::optional<std::string> value = services_.env->lookup(kCaptureDebugVar);
    capture_debug_enabled_ = value && core::trim(*value) == "1";
  });
  if (capture_debug_enabled_) write_error_line("[hotkey-capture] " + std::string(message) + "\n");
}

void HotkeyRuntime::set_keyboard_withheld(bool withheld) {
  std::shared_ptr<platform::InputHooks> hooks;
  {
    std::lock_guard lock(hooks_mu_);
    hooks = hooks_;
  }
  // Called on the copy after the lock is released, so hooks_mu_ is never held during a call into
  // the hooks.
  if (hooks) hooks->set_keyboard_withheld(withheld);
}

void HotkeyRuntime::withhold_bound_buttons() {
  platform::MouseButtonSet buttons;
  // Built anew from both bindings each time. When the momentary hotkey moves from the middle
  // button to Mouse4, the new set names x1 and, unless the toggle uses it, no longer the middle
  // button.
  for (const HotkeyBinding* binding : {&momentary_, &toggle_}) {
    if (binding->kind.load() != HotkeyKind::Mouse) continue;
    switch (binding->mouse_button.load()) {
      case HotkeyMouseButton::Middle: buttons.middle = true; break;
      case HotkeyMouseButton::Mouse4: buttons.x1 = true; break;
      case HotkeyMouseButton::Mouse5: buttons.x2 = true; break;
    }
  }
  std::shared_ptr<platform::InputHooks> hooks;
  {
    std::lock_guard lock(hooks_mu_);
    hooks = hooks_;
  }
  if (hooks) hooks->set_mouse_buttons_withheld(buttons);
}

void HotkeyRuntime::begin_hotkey_capture() {
  capture_debug("begin_hotkey_capture entered");
  {
    // The start time is in place before capture_active_ is raised; a watchdog that sees the
    // capture then has a time to measure from. Beginning again during a capture restarts the ten
    // seconds.
    std::lock_guard lock(capture_mu_);
    capture_.modifiers_seen = 0;
    capture_.started_at = services_.clock();
  }
  capture_generation_.fetch_add(1);
  capture_active_.exchange(true);
  // Must follow the flag: the watchdog checks capture_active_ after waking and would go back to
  // sleep if it were still clear.
  watchdog_signal_.notify_all();
  // Modifiers already held when the capture begins do not count towards the new hotkey; they have
  // to be pressed again.
  reset_runtime_flags();
  set_keyboard_withheld(true);
  log_hotkey_activity("info", "capture_begin keyboard_events=" + std::to_string(keyboard_events_.load()));
}

// Also runs when no capture is active, through cancel_hotkey_capture, and then still clears the
// held state of both bindings.
void HotkeyRuntime::leave_capture() {
  capture_active_.exchange(false);
  reset_runtime_flags();
  {
    std::lock_guard lock(capture_mu_);
    capture_.modifiers_seen = 0;
    capture_.started_at.reset();
  }
  set_keyboard_withheld(false);
}

// Escape and the timeout announce the end because the application did not ask for it; an explicit
// cancel does not.
void HotkeyRuntime::end_hotkey_capture(std::string_view reason, bool announce) {
  capture_debug("capture cancelled: " + std::string(reason));
  leave_capture();
  if (announce) queue_hotkey_event(kCaptureCancelledEvent);
}

void HotkeyRuntime::cancel_hotkey_capture() { end_hotkey_capture("explicit", false); }

void HotkeyRuntime::finalize_keyboard_capture(std::uint8_t modifiers, std::optional<std::string_view> key_label) {
  std::string label = join_key_labels(modifiers, key_label);
  // With nothing to name, the capture stays on and waits for further keys.
  if (label.empty()) return;
  capture_debug("keyboard capture finalized: " + label);
  // Capture mode is over before the event is queued, so whoever reacts to it finds the normal
  // hotkey handling back in place.
  leave_capture();
  send_hook_event(hook_event::KeyboardCaptured{std::move(label)});
}

void HotkeyRuntime::handle_capture_key(std::uint16_t code, bool down, bool up) {
  capture_debug("keyboard event observed vk=" + std::to_string(code) + " down=" + bool_text(down) +
                " up=" + bool_text(up));
  const std::uint8_t mask = modifier_mask();
  std::uint8_t seen = 0;
  {
    std::lock_guard lock(capture_mu_);
    // Collects every modifier seen during the capture, because by the time of a release the mask
    // has already lost the released one.
    capture_.modifiers_seen |= mask;
    seen = capture_.modifiers_seen;
  }
  // Comes before the label lookup, so Escape cannot itself be captured, with or without modifiers.
  if (code == vk::kEscape && down) {
    end_hotkey_capture("esc", true);
    return;
  }
  const bool is_modifier = modifier_of(code).has_value();
  if (down) {
    // A modifier going down may be the start of a longer chord, so nothing is decided until a
    // plain key goes down or a modifier is released.
    if (is_modifier) return;
    const std::optional<std::string> label = vk_to_key_label(code);
    if (!label) return;  // a key without a label cannot be captured
    finalize_keyboard_capture(mask, *label);
    return;
  }
  // `seen` is zero when a modifier held since before the capture is let go; that release must not
  // complete anything.
  if (!is_modifier || seen == 0) return;
  // A lone modifier completes when nothing is held any more; two or more at the first release.
  if (mask != 0 && std::popcount(seen) == 1) return;
  finalize_keyboard_capture(seen, std::nullopt);
}

void HotkeyRuntime::watchdog_wake(unsigned& running_wakes) {
  // Checked again because the capture may have ended during the 200 ms sleep.
  if (!capture_active_.load()) {
    running_wakes = 0;
    return;
  }
  ++running_wakes;
  // Every tenth wake, about every two seconds. The two counters show whether either keyboard path
  // is still delivering events.
  if (running_wakes % kWatchdogLogEvery == 0) {
    log_hotkey_activity("info", "capture_waiting keyboard_events=" + std::to_string(keyboard_events_.load()) +
                                    " raw_events=" + std::to_string(raw_events_.load()));
  }
  std::optional<Clock::time_point> started;
  {
    // The time is copied out so the lock is free again: end_hotkey_capture takes capture_mu_
    // through leave_capture, and locking it twice on one thread would deadlock.
    std::lock_guard lock(capture_mu_);
    started = capture_.started_at;
  }
  // Empty when the capture ended after the check at the top.
  if (!started) return;
  // Strictly more than ten seconds, tested once per wake, so the cancel usually comes within about
  // 200 ms after the limit.
  if (services_.clock() - *started > kCaptureTimeout) end_hotkey_capture("timeout", true);
}

}  // namespace quillorin::hotkey
