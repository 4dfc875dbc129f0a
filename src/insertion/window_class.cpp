#include "insertion/window_class.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "core/text.h"

namespace quillorin::insertion {
namespace {

// Terminal emulators read Ctrl+V as the byte 0x16. These paste the clipboard with Ctrl+Shift+V
// (the VTE terminals, Konsole, and the GPU and suckless ones).
constexpr std::array<std::string_view, 38> kCtrlShiftV = {"gnome-terminal",
                                                          "gnome-terminal-server",
                                                          "org.gnome.terminal",
                                                          "kgx",
                                                          "org.gnome.console",
                                                          "ptyxis",
                                                          "org.gnome.ptyxis",
                                                          "xfce4-terminal",
                                                          "mate-terminal",
                                                          "lxterminal",
                                                          "qterminal",
                                                          "sakura",
                                                          "terminator",
                                                          "tilix",
                                                          "com.gexperts.tilix",
                                                          "guake",
                                                          "tilda",
                                                          "roxterm",
                                                          "konsole",
                                                          "yakuake",
                                                          "alacritty",
                                                          "kitty",
                                                          "terminology",
                                                          "st",
                                                          "st-256color",
                                                          "wezterm",
                                                          "org.wezfurlong.wezterm",
                                                          "foot",
                                                          "cool-retro-term",
                                                          "deepin-terminal",
                                                          "termite",
                                                          "hyper",
                                                          "tabby",
                                                          "contour",
                                                          "blackbox",
                                                          "io.elementary.terminal",
                                                          "com.raggesilver.blackbox",
                                                          "lxqt-terminal"};
// These paste only a selection with Shift+Insert (xterm and the rxvt family: the primary
// selection); the text goes on both for the chord.
constexpr std::array<std::string_view, 9> kShiftInsertTerminals = {"xterm", "uxterm", "rxvt",   "urxvt", "rxvt-unicode",
                                                                   "aterm", "eterm",  "mlterm", "kterm"};
// Editors that paste with Shift+Insert too (gvim: the "* register, the primary selection; Emacs
// yanks with it and reads the clipboard or the primary selection). A line break is theirs to
// keep.
constexpr std::array<std::string_view, 2> kShiftInsertEditors = {"emacs", "gvim"};
// rxvt-unicode's windows (urxvt, and urxvtc of the urxvtd daemon).
constexpr std::array<std::string_view, 3> kKeycapMode = {"urxvt", "rxvt-unicode", "urxvtc"};
// Chromium, the browsers built on it and Electron applications, which share its key handling.
constexpr std::array<std::string_view, 22> kShortcutByPosition = {"chromium",
                                                                  "chromium-browser",
                                                                  "google-chrome",
                                                                  "google-chrome-beta",
                                                                  "google-chrome-unstable",
                                                                  "brave-browser",
                                                                  "microsoft-edge",
                                                                  "vivaldi-stable",
                                                                  "opera",
                                                                  "yandex-browser",
                                                                  "electron",
                                                                  "code",
                                                                  "code-oss",
                                                                  "vscodium",
                                                                  "slack",
                                                                  "discord",
                                                                  "signal",
                                                                  "element",
                                                                  "obsidian",
                                                                  "mattermost",
                                                                  "teams-for-linux",
                                                                  "joplin"};

bool listed(std::string_view name, const auto& list) {
  if (name.empty()) return false;
  const std::string lower = core::ascii_lower(name);
  return std::find(list.begin(), list.end(), lower) != list.end();
}

}  // namespace

WindowKeys window_keys_for(const std::optional<platform::WindowClass>& window_class) {
  WindowKeys keys;
  if (!window_class) return keys;
  // The class name first: `xterm -name myshell` keeps the class XTerm.
  for (std::string_view name : {std::string_view(window_class->name), std::string_view(window_class->instance)}) {
    if (listed(name, kShiftInsertTerminals)) {
      keys.chord = PasteChord::ShiftInsert;
      keys.terminal = true;
    } else if (listed(name, kShiftInsertEditors)) {
      keys.chord = PasteChord::ShiftInsert;
    } else if (listed(name, kCtrlShiftV)) {
      keys.chord = PasteChord::CtrlShiftV;
      keys.terminal = true;
    } else if (listed(name, kShortcutByPosition)) {
      keys.chord = PasteChord::CtrlVByPosition;
    } else {
      continue;
    }
    keys.keycap_mode = listed(window_class->name, kKeycapMode) || listed(window_class->instance, kKeycapMode);
    return keys;
  }
  return keys;
}

WindowKeys window_keys_for(const std::optional<platform::WindowClass>& window_class,
                           const platform::WindowProgram& program) {
  // A window without a class is named by its program's executable (an xterm whose WM_CLASS was
  // taken away is still xterm).
  const bool unnamed = !window_class || (window_class->instance.empty() && window_class->name.empty());
  WindowKeys keys = window_keys_for(unnamed && !program.executable.empty()
                                        ? std::optional(platform::WindowClass{program.executable, program.executable})
                                        : window_class);
  if (keys.terminal) return keys;
  const bool listed = keys != WindowKeys{};
  if (program.holds_terminal.value_or(false)) {
    // A terminal by what it is. One no list names gets Shift+Insert with the text on both
    // selections: every terminal takes it for one of them (xterm, rxvt and pterm the primary
    // selection only), where Ctrl+Shift+V is a byte or nothing in those.
    keys.terminal = true;
    if (!listed) keys.chord = PasteChord::ShiftInsert;
  } else if (!program.holds_terminal && !listed) {
    // Nothing tells that it is not a terminal: a line break must not run a line there.
    keys.terminal = true;
  }
  return keys;
}

WindowKeys window_keys_of(platform::Desktop& desktop, platform::WindowHandle window) {
  if (window == 0) return window_keys_for(std::nullopt);
  return window_keys_for(desktop.window_class(window), desktop.window_program(window));
}

PasteChord paste_chord_for(const std::optional<platform::WindowClass>& window_class) {
  return window_keys_for(window_class).chord;
}

}  // namespace quillorin::insertion
