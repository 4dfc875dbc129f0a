#pragma once
// How the window in front takes the insertion's keys, by its class and its program: the chord it
// pastes the clipboard with, whether it is a terminal (where a line break runs the line), and the
// quirks of its key handling that the insertion works around.

#include <optional>

#include "platform/desktop.h"

namespace quillorin::insertion {

/// How a window pastes the clipboard.
enum class PasteChord {
  /// Ctrl+V: every window but those below.
  CtrlV,
  /// Ctrl+V with the V key found by its place on the keyboard when the layout has no "v"
  /// (Chromium and Electron read a shortcut's letter by the key's place there).
  CtrlVByPosition,
  /// Ctrl+Shift+V: terminal emulators that paste the clipboard with it (Ctrl+V is a byte there).
  CtrlShiftV,
  /// Shift+Insert, which pastes the primary selection (xterm, rxvt, gvim; Emacs yanks with it).
  ShiftInsert,
};

/// What the insertion needs to know of a window's key handling.
struct WindowKeys {
  PasteChord chord = PasteChord::CtrlV;
  /// A terminal emulator: a line break reaches the program in it as Enter and runs the line.
  bool terminal = false;
  /// rxvt-unicode: Ctrl+Shift pressed and released alone (the default hotkey) starts its keycap
  /// picture mode, which takes the next key as a picture of its keycap; a key without a symbol
  /// ends the mode and gives nothing.
  bool keycap_mode = false;
  bool operator==(const WindowKeys&) const = default;
};

/// The keys of a window class (instance or class name, in any ASCII case); nullopt: an unknown
/// window, Ctrl+V and nothing else.
WindowKeys window_keys_for(const std::optional<platform::WindowClass>& window_class);

/// The keys of a window by its class and by what its program is: a program holding a
/// pseudo-terminal is a terminal (Shift+Insert unless its class says otherwise), and so is one
/// whose process is not known, unless its class names a program that is not one; a window without
/// a class is named by its executable.
WindowKeys window_keys_for(const std::optional<platform::WindowClass>& window_class,
                           const platform::WindowProgram& program);

/// The keys of the window as the desktop tells its class and program; 0: no window (Ctrl+V).
WindowKeys window_keys_of(platform::Desktop& desktop, platform::WindowHandle window);

/// The chord of a window class: `window_keys_for(window_class).chord`.
PasteChord paste_chord_for(const std::optional<platform::WindowClass>& window_class);

}  // namespace quillorin::insertion
