#pragma once
// The hotkey runtime: both bindings with their runtime flags, the modifier state, the key and
// mouse handling, capture mode, the bounded hook-event channel and the three listener threads
// (hook thread, event forwarder, capture watchdog).
//
// The composition root keeps one HotkeyRuntime for the life of the process (the bindings and the
// capture state are process-wide); tests make their own with a fake clock and call the same entry
// points that the hook thread calls.
//
// Threads: the InputSink entry points run on the hook thread, one at a time; the commands
// (register_hotkey, begin/cancel_hotkey_capture, the two readers) on runtime workers; the
// watchdog wake on the watchdog thread, which wakes every 200 ms only while a capture runs and
// otherwise sleeps until one begins (an idle application takes no timer wakes here). Bindings, held flags, counters and
// capture_active are atomic cells; LastKeyEvent and CaptureState have one lock each, never held together and never
// while an event is sent or a line written. Ownership: the runtime owns the threads it starts
// and joins them when destroyed (the process's runtime never is).

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/channels.h"
#include "core/env.h"
#include "core/json.h"
#include "core/result.h"
#include "framework/app.h"
#include "hotkey/bindings.h"
#include "hotkey/hook_event.h"
#include "platform/input_hooks.h"

namespace quillorin::hotkey {

/// A monotonic clock; tests pass a fake one.
using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::size_t kHookEventCapacity = 32;
/// Same key, same direction, within this: the second copy (the other keyboard path, or a fast
/// auto-repeat) is dropped.
inline constexpr std::chrono::milliseconds kDuplicateWindow{35};
inline constexpr std::chrono::milliseconds kWatchdogSleep{200};
inline constexpr unsigned kWatchdogLogEvery = 10;
inline constexpr std::chrono::seconds kCaptureTimeout{10};

inline constexpr std::string_view kUnknownTargetText = "Unknown hotkey target. Use Momentary or Toggle.";
inline constexpr std::string_view kCaptureDebugVar = "QUILLORIN_CAPTURE_DEBUG";

/// The reply of get_registered_hotkey_state.
struct HotkeyState {
  bool enabled = false;
  std::string hotkey_type;
  std::string hotkey_value;
  std::string hotkey_label;
  bool operator==(const HotkeyState&) const = default;
};
/// {"enabled","hotkey_type","hotkey_value","hotkey_label"} in this order.
core::Json to_json(const HotkeyState& state);

/// What the runtime uses besides the input hooks and the application handle.
struct HotkeyServices {
  MonoClock clock = [] { return std::chrono::steady_clock::now(); };
  /// One whole line ("...\n") for standard error.
  std::function<void(std::string_view)> error_line;
  /// Where QUILLORIN_CAPTURE_DEBUG is read (once); none: no capture debug lines.
  core::Env* env = nullptr;
  /// Remembers the insertion target; called on the hook thread on every press or toggle, before
  /// the event is queued. Empty: nothing to remember.
  std::function<void()> capture_insert_target;
};

class HotkeyRuntime final : public platform::InputSink {
 public:
  explicit HotkeyRuntime(HotkeyServices services = {});
  ~HotkeyRuntime() override;
  HotkeyRuntime(const HotkeyRuntime&) = delete;
  HotkeyRuntime& operator=(const HotkeyRuntime&) = delete;

  // --- Bindings and the three binding commands ------------------------------------------------

  HotkeyBinding& momentary_binding() { return momentary_; }

  /// Parses and stores one hotkey for "momentary" or "toggle" (trimmed, any case); writes the
  /// "[hotkey] target=..." line. A refusal changes nothing.
  core::Result<void> register_hotkey(std::string_view target, std::string_view hotkey_type,
                                     std::string_view hotkey_value);
  core::Result<HotkeyState> get_registered_hotkey_state(std::string_view target);
  /// The momentary hotkey's label, empty when it is disabled.
  std::string get_registered_hotkey_display();

  // --- Listener threads and the hand-off -------------------------------------------------------

  /// Opens the channel with `app`, then starts the forwarder over its receiving end, the hook
  /// thread over `hooks` and the watchdog. Nothing when the channel was open already.
  void spawn_hotkey_listeners(framework::App& app, std::shared_ptr<platform::InputHooks> hooks);
  /// Makes the channel and keeps its sending end and `app` (may be null: no log lines), the first
  /// time only, and answers its receiving end; nothing when it is open already. Without the spawn
  /// no thread runs: the caller drives the input paths and reads what they send (tests, benches).
  std::optional<core::Receiver<HookEvent>> open_channel(framework::App* app);
  /// Hands `event` to the channel without waiting; dropped when full or before it is open.
  void send_hook_event(HookEvent event);
  void queue_hotkey_event(std::string_view name) { send_hook_event(hook_event::Named{name}); }
  /// Appends an activity-log line with source "hotkey"; nothing while no app is kept; failures ignored.
  void log_hotkey_activity(std::string_view level, std::string_view message);

  // --- The input paths (InputSink: hook thread) ------------------------------------------------

  platform::HookVerdict on_keyboard_hook(const platform::KeyboardHookInput& input) override;
  void on_raw_keyboard(const platform::RawKeyboardInput& input) override;
  platform::HookVerdict on_mouse_hook(const platform::MouseHookInput& input) override;
  /// The key handler both keyboard paths share; exactly one of `down` and `up` is true.
  void handle_key_event(std::uint16_t vk, bool down, bool up);

  // --- Capture mode ----------------------------------------------------------------------------

  void begin_hotkey_capture();
  /// Ends capture mode with the reason "explicit", without an event, capture running or not.
  void cancel_hotkey_capture();
  void end_hotkey_capture(std::string_view reason, bool announce);
  /// One wake of the watchdog; `running_wakes` counts consecutive wakes that found a capture.
  void watchdog_wake(unsigned& running_wakes);
  bool capture_active() const { return capture_active_.load(); }
  /// Waits until the watchdog has gone to sleep for want of a capture `n` times in all, at most
  /// `limit`; answers whether it has (tests: a capture begun after that finds it asleep).
  bool wait_for_watchdog_idle(std::uint64_t n, std::chrono::milliseconds limit);

  /// The held-modifier mask of the moment.
  std::uint8_t modifier_mask() const;
  std::uint32_t keyboard_events() const { return keyboard_events_.load(); }
  std::uint32_t raw_events() const { return raw_events_.load(); }

 private:
  struct LastKeyEvent {
    std::uint16_t vk = 0;
    bool down = false;
    std::optional<std::chrono::steady_clock::time_point> at;
  };
  struct CaptureState {
    std::uint8_t modifiers_seen = 0;
    std::optional<std::chrono::steady_clock::time_point> started_at;
  };

  HotkeyBinding* select(std::string_view normalized_target, HotkeyBinding** other);
  void evaluate_keyboard(HotkeyBinding& binding, bool momentary, std::uint16_t vk, bool down, std::uint8_t mask);
  void engage(HotkeyBinding& binding, bool momentary);
  void handle_capture_key(std::uint16_t vk, bool down, bool up);
  void finalize_keyboard_capture(std::uint8_t modifiers, std::optional<std::string_view> key_label);
  void reset_runtime_flags();
  void clear_held_flags();
  void leave_capture();
  void set_keyboard_withheld(bool withheld);
  // Tells the hooks which mouse buttons the bindings use, whose clicks reach no application.
  void withhold_bound_buttons();
  void capture_debug(std::string_view message);
  void write_error_line(std::string_view line);
  void forwarder_main(core::Receiver<HookEvent> receiver, framework::App& app);
  void hook_thread_main();
  void watchdog_main();

  HotkeyServices services_;

  HotkeyBinding momentary_;
  HotkeyBinding toggle_;
  std::atomic<bool> ctrl_held_{false};
  std::atomic<bool> shift_held_{false};
  std::atomic<bool> alt_held_{false};
  std::atomic<bool> win_held_{false};
  std::atomic<std::uint32_t> keyboard_events_{0};
  std::atomic<std::uint32_t> raw_events_{0};

  std::mutex last_key_mu_;
  LastKeyEvent last_key_;

  std::atomic<bool> capture_active_{false};
  std::mutex capture_mu_;
  CaptureState capture_;
  // Which capture withheld the key-down of the Win keys and Escape (0: none), so that a key-up is
  // withheld only when its own key-down was. Hook thread only, but for the generation.
  std::atomic<std::uint64_t> capture_generation_{0};
  std::array<std::uint64_t, 3> withheld_down_{};
  std::once_flag debug_once_;
  bool capture_debug_enabled_ = false;

  std::once_flag channel_once_;
  // Written once before sender_set_ is raised, then only used (try_send is thread-safe).
  std::optional<core::Sender<HookEvent>> sender_;
  std::atomic<bool> sender_set_{false};
  std::atomic<framework::App*> app_{nullptr};
  std::mutex hooks_mu_;
  std::shared_ptr<platform::InputHooks> hooks_;
  // Raised when the runtime stops and when a capture begins: what the watchdog waits for.
  core::Notifier watchdog_signal_;
  // Each time the watchdog goes to sleep with no capture to watch (tests wait on it).
  std::mutex watchdog_idle_mu_;
  std::condition_variable watchdog_idle_cv_;
  std::uint64_t watchdog_idle_count_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

}  // namespace quillorin::hotkey
