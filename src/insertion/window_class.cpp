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

PasteChord paste_chord_for(const std::optional<platform::WindowClass>& window_class) {
  return window_keys_for(window_class).chord;
}

}  // namespace quillorin::insertion
