#include "insertion/clipboard_paste.h"

#include <algorithm>
#include <array>
#include <optional>
#include <variant>
#include <vector>

#include "core/text.h"
#include "insertion/primitives.h"

namespace quillorin::insertion {
namespace {

using namespace std::chrono_literals;

constexpr auto kModifierSettle = 20ms;
constexpr int kPutAttempts = 4;
constexpr auto kPutRetryWait = 30ms;
constexpr auto kPutToChord = 40ms;
constexpr auto kChordToRestore = 400ms;
// From the chord: a program that has not asked for the text by then is not pasting it now.
constexpr auto kChordToFetchLimit = 2000ms;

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
// selection; gvim: the "* register, the same); Emacs yanks with it and reads the clipboard or
// the primary selection. The text goes on both for the chord.
constexpr std::array<std::string_view, 11> kShiftInsert = {"xterm", "uxterm", "rxvt",  "urxvt", "rxvt-unicode", "aterm",
                                                           "eterm", "mlterm", "emacs", "gvim",  "kterm"};

bool listed(std::string_view name, const auto& list) {
  if (name.empty()) return false;
  const std::string lower = core::ascii_lower(name);
  return std::find(list.begin(), list.end(), lower) != list.end();
}

using Saved = platform::ClipboardContent;

void restore_clipboard(platform::Clipboard& clipboard, const Saved& saved) {
  // A failing restore is not the insertion's failure: the text was pasted.
  if (const auto* text = std::get_if<platform::ClipboardText>(&saved)) {
    (void)clipboard.set_text(text->text, text->history);
  } else if (const auto* image = std::get_if<platform::ClipboardImage>(&saved)) {
    (void)clipboard.set_image(*image, image->history);
  }
}

core::Result<void> put_text(const Context& ctx, std::string_view text, platform::ClipboardHistory history) {
  core::Result<void> last;
  for (int attempt = 1; attempt <= kPutAttempts; ++attempt) {
    last = ctx.clipboard->set_text(text, history);
    if (last) return last;
    if (attempt < kPutAttempts) ctx.wait(kPutRetryWait);
  }
  return last;
}

// Sends the chord's modifiers, its key, and the modifiers' releases in reverse order. Every
// modifier that went down is released whatever fails, so none stays held for the user.
core::Result<void> send_paste_chord(platform::Simulator& sim, PasteChord chord) {
  std::vector<std::uint8_t> modifiers;
  if (chord != PasteChord::ShiftInsert) modifiers.push_back(platform::kVkControl);
  if (chord != PasteChord::CtrlV) modifiers.push_back(platform::kVkShift);
  std::vector<std::uint8_t> pressed;
  core::Result<void> result;
  for (std::uint8_t vk : modifiers) {
    // A failed press may still have gone down: it is released like the others.
    pressed.push_back(vk);
    result = sim.key(vk, platform::KeyDirection::Press);
    if (!result) break;
  }
  if (result) {
    result = chord == PasteChord::ShiftInsert ? sim.key(platform::kVkInsert, platform::KeyDirection::Click)
                                              : sim.layout_key(U'v', platform::KeyDirection::Click);
  }
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
    core::Result<void> released = sim.key(*it, platform::KeyDirection::Release);
    if (result && !released) result = std::move(released);
  }
  return result;
}

// The user's primary selection while the dictated text stands in for it.
struct SavedPrimary {
  std::optional<platform::ClipboardText> text;
};

void restore_primary(platform::Clipboard& clipboard, const std::optional<SavedPrimary>& saved) {
  if (!saved) return;
  if (saved->text) {
    (void)clipboard.set_primary_text(saved->text->text, saved->text->history);
  } else {
    clipboard.clear_primary();
  }
}

}  // namespace

PasteChord paste_chord_for(const std::optional<platform::WindowClass>& window_class) {
  if (!window_class) return PasteChord::CtrlV;
  for (std::string_view name : {std::string_view(window_class->name), std::string_view(window_class->instance)}) {
    if (listed(name, kShiftInsert)) return PasteChord::ShiftInsert;
    if (listed(name, kCtrlShiftV)) return PasteChord::CtrlShiftV;
  }
  return PasteChord::CtrlV;
}

core::Result<PasteLanding> paste_via_clipboard(const Context& ctx, std::string_view text) {
  release_held_modifiers(ctx);
  ctx.wait(kModifierSettle);
  // The chord goes to the window in front; its class says how it pastes.
  const platform::WindowHandle front = ctx.desktop->foreground_window();
  const PasteChord chord = paste_chord_for(ctx.desktop->window_class(front));
  // Content that is there but cannot be read (too large, an owner that does not answer) fails
  // the paste: the clipboard must then stay as it is, owned by its owner.
  Q_TRY_ASSIGN(saved, ctx.clipboard->get_content());
  std::optional<SavedPrimary> primary;
  if (chord == PasteChord::ShiftInsert) {
    Q_TRY_ASSIGN(user_primary, ctx.clipboard->get_primary_text());
    primary = SavedPrimary{std::move(user_primary)};
  }
  // The dictated text passes through the clipboard only for the paste: clipboard managers keep
  // it out of their history.
  Q_TRY_VOID(put_text(ctx, text, platform::ClipboardHistory::Excluded));
  // From here on every failure puts the user's content back before it answers.
  auto fail = [&](core::Error failure) -> core::Result<PasteLanding> {
    restore_clipboard(*ctx.clipboard, saved);
    restore_primary(*ctx.clipboard, primary);
    return failure;
  };
  if (primary) {
    if (auto put = ctx.clipboard->set_primary_text(text, platform::ClipboardHistory::Excluded); !put) {
      return fail(std::move(put).take_error());
    }
  }
  ctx.wait(kPutToChord);
  auto sim = ctx.input->create();
  if (!sim) return fail(std::move(sim).take_error());
  if (auto sent = send_paste_chord(**sim, chord); !sent) return fail(std::move(sent).take_error());
  ctx.wait(kChordToRestore);
  // Putting the user's content back before the target asked for the text would paste the
  // user's content into it (a target busy for a moment acts on the chord late).
  if (front == 0 || !ctx.clipboard->wait_for_fetch(front, kChordToFetchLimit - kChordToRestore)) {
    return PasteLanding::NotTaken;
  }
  restore_clipboard(*ctx.clipboard, saved);
  restore_primary(*ctx.clipboard, primary);
  return PasteLanding::Taken;
}

core::Result<void> copy_text_fallback(const Context& ctx, std::string_view text) {
  return put_text(ctx, text, platform::ClipboardHistory::Allowed);
}

}  // namespace quillorin::insertion
