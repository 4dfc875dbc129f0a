#pragma once
// Scripted global input for tests: a test queues key presses and mouse messages; run(), on the
// hook thread, hands each one to the sink through the same entry points that platform/x11 calls.
// A key goes through both keyboard paths, the hook first, as on Win32.
//
// Threads: the script calls and wait_idle() from any thread; install() and run() on the hook
// thread. Ownership: keeps the sink pointer from install() until quit().

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/input_hooks.h"

namespace quillorin::platform::testing {

class ScriptedInputHooks final : public InputHooks {
 public:
  enum class Path { Both, HookOnly, RawOnly };

  /// What install() answers.
  void set_install_report(HookInstallReport report);

  HookInstallReport install(InputSink& sink) override;
  void run() override;
  void quit() override;
  void set_keyboard_withheld(bool withheld) override;
  void set_mouse_buttons_withheld(MouseButtonSet buttons) override;

  /// A key message (down or up) through `path`.
  void key(std::uint16_t vk, bool down, Path path = Path::Both);
  void press(std::uint16_t vk, Path path = Path::Both) { key(vk, true, path); }
  void release(std::uint16_t vk, Path path = Path::Both) { key(vk, false, path); }
  /// One mouse message.
  void mouse(std::uint32_t message, std::int32_t x = 0, std::int32_t y = 0, std::uint32_t mouse_data = 0);

  /// Waits until run() delivered everything queued so far (false after 5 s).
  bool wait_idle();
  /// The keyboard hook's verdicts, in order.
  std::vector<HookVerdict> keyboard_verdicts() const;
  bool keyboard_withheld() const;
  /// Every set_keyboard_withheld call, in order.
  std::vector<bool> withheld_journal() const;
  /// The buttons of the last set_mouse_buttons_withheld call.
  MouseButtonSet mouse_buttons_withheld() const;
  /// The mouse hook's verdicts, in order.
  std::vector<HookVerdict> mouse_verdicts() const;

  /// The raw-input record Win32 gives for a key: the generic modifier code with the make code
  /// and E0 flag of its side.
  static RawKeyboardInput raw_record(std::uint16_t vk, bool down);

 private:
  void post(std::function<void(InputSink&)> fn);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void(InputSink&)>> queue_;
  std::size_t in_flight_ = 0;
  bool quit_ = false;
  InputSink* sink_ = nullptr;
  HookInstallReport report_;
  bool withheld_ = false;
  std::vector<bool> withheld_journal_;
  std::vector<HookVerdict> verdicts_;
  MouseButtonSet mouse_withheld_;
  std::vector<HookVerdict> mouse_verdicts_;
};

}  // namespace quillorin::platform::testing
