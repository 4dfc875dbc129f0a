#include "insertion/clipboard_paste.h"

#include <optional>
#include <variant>
#include <vector>

#include "core/startup_trace.h"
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

platform::KeyChord key_chord(PasteChord chord) {
  platform::KeyChord keys;
  if (chord != PasteChord::ShiftInsert) keys.modifiers.push_back(platform::kVkControl);
  if (chord == PasteChord::CtrlShiftV || chord == PasteChord::ShiftInsert) keys.modifiers.push_back(platform::kVkShift);
  switch (chord) {
    case PasteChord::ShiftInsert: keys.key = platform::ChordKey::Insert; break;
    case PasteChord::CtrlVByPosition: keys.key = platform::ChordKey::LetterVByPlace; break;
    default: keys.key = platform::ChordKey::LetterV; break;
  }
  return keys;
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

core::Result<PasteLanding> paste_via_clipboard(const Context& ctx, std::string_view text) {
  core::startup_mark("insert paste");
  release_held_modifiers(ctx);
  ctx.wait(kModifierSettle);
  core::startup_mark("insert settled");
  // The chord goes to the window in front; its class says how it pastes.
  const platform::WindowHandle front = ctx.desktop->foreground_window();
  const PasteChord chord = window_keys_of(*ctx.desktop, front).chord;
  // Content that is there but cannot be read (too large, an owner that does not answer) fails
  // the paste: the clipboard must then stay as it is, owned by its owner.
  Q_TRY_ASSIGN(saved, ctx.clipboard->get_content());
  core::startup_mark("insert saved");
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
  core::startup_mark("insert put");
  ctx.wait(kPutToChord);
  auto sim = ctx.input->create();
  if (!sim) return fail(std::move(sim).take_error());
  // The chord goes only to the window read above: the user may have switched windows while a
  // slow owner gave up the clipboard. The text then stays on the clipboard.
  core::startup_mark("insert chord");
  if (auto sent = (*sim)->chord(key_chord(chord), front); !sent) {
    if (sent.error() == platform::kFocusMovedText) {
      restore_primary(*ctx.clipboard, primary);
      return PasteLanding::FocusMoved;
    }
    return fail(std::move(sent).take_error());
  }
  core::startup_mark("insert chord sent");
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
