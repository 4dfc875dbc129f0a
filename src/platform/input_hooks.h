#pragma once
// Global keyboard and mouse input, in the shape of the Win32 low-level hooks and raw input: the
// implementation decodes its system's events into the records below and hands each one to an
// InputSink on its own thread (the hook thread). platform/x11 reads XInput2 raw events on a
// connection of its own; platform/testing/scripted_input_hooks replays scripted input and calls
// the same sink.

#include <cstdint>
#include <optional>

namespace quillorin::platform {

/// What a low-level keyboard hook sees of one key message (KBDLLHOOKSTRUCT).
struct KeyboardHookInput {
  /// WM_KEYDOWN, WM_KEYUP, WM_SYSKEYDOWN or WM_SYSKEYUP (platform/virtual_keys.h); others pass.
  std::uint32_t message = 0;
  /// The virtual-key code (vkCode); the handler uses its low 16 bits.
  std::uint32_t vk_code = 0;
};

/// What the raw-input window reads of one keyboard report (RAWKEYBOARD).
struct RawKeyboardInput {
  std::uint16_t make_code = 0;
  /// RI_KEY_E0 marks the right-hand Ctrl and Alt.
  std::uint16_t flags = 0;
  /// The generic virtual key (VK_SHIFT, VK_CONTROL, VK_MENU for modifiers).
  std::uint16_t vkey = 0;
  std::uint32_t message = 0;
};

/// What a low-level mouse hook sees of one mouse message (MSLLHOOKSTRUCT).
struct MouseHookInput {
  std::uint32_t message = 0;
  /// Pointer position in physical screen pixels (negative left of or above the primary monitor).
  std::int32_t x = 0;
  std::int32_t y = 0;
  /// For the extra buttons: XBUTTON1 or XBUTTON2 in the high word.
  std::uint32_t mouse_data = 0;
};

/// Whether a hook lets an event through to the applications or withholds it.
enum class HookVerdict { Pass, Withhold };

/// The mouse buttons a hotkey can be bound to (the middle button, XBUTTON1 and XBUTTON2).
struct MouseButtonSet {
  bool middle = false;
  bool x1 = false;
  bool x2 = false;
  bool operator==(const MouseButtonSet&) const = default;
};

/// Receives decoded input. Threads: called only on the hook thread, one call at a time.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual HookVerdict on_keyboard_hook(const KeyboardHookInput& input) = 0;
  virtual void on_raw_keyboard(const RawKeyboardInput& input) = 0;
  /// Withhold keeps the message from the applications (the clicks of a hotkey's button).
  virtual HookVerdict on_mouse_hook(const MouseHookInput& input) = 0;
};

/// The outcome of installing the three input paths: nothing on success, else the system's error
/// code of the failing step.
struct HookInstallReport {
  std::optional<std::uint32_t> keyboard_error;
  std::optional<std::uint32_t> mouse_error;
  std::optional<std::uint32_t> raw_input_error;
};

/// The system's global input. Threads: install() and run() on the hook thread, which the caller
/// owns; set_keyboard_withheld(), set_mouse_buttons_withheld() and quit() from any thread. The
/// sink must outlive run().
class InputHooks {
 public:
  virtual ~InputHooks() = default;
  /// Installs the keyboard hook, the mouse hook and the raw-input path for `sink`.
  virtual HookInstallReport install(InputSink& sink) = 0;
  /// The message loop: delivers input to the sink until quit() (the application never quits it).
  virtual void run() = 0;
  /// Ends run(); later input is not delivered.
  virtual void quit() = 0;
  /// Where the system cannot withhold single events from a hook (X11), keeps the whole keyboard
  /// from the other applications while `withheld` is true. Systems whose hooks decide per event
  /// ignore it.
  virtual void set_keyboard_withheld(bool withheld) = 0;
  /// Where the system cannot withhold single events from a hook (X11), keeps every click of
  /// these buttons from the other applications from now on (an empty set: of none); the hook
  /// still sees them. Systems whose mouse hook decides per event ignore it.
  virtual void set_mouse_buttons_withheld(MouseButtonSet buttons) = 0;
};

}  // namespace quillorin::platform
