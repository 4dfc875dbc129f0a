#include "insertion/clipboard_paste.h"

#include <optional>
#include <variant>
#include <vector>

#include "insertion/primitives.h"

namespace quillorin::insertion {
namespace {

using namespace std::chrono_literals;

constexpr auto kModifierSettle = 20ms;
constexpr int kPutAttempts = 4;
constexpr auto kPutRetryWait = 30ms;
constexpr auto kPutToChord = 40ms;
constexpr auto kChordToRestore = 400ms;

using Saved = std::variant<std::monostate, platform::ClipboardText, platform::ClipboardImage>;

// The user's content, or nothing when the clipboard holds neither text nor an image. Content
// that is there but cannot be read (too large, an owner that does not answer) is an error: the
// clipboard must then stay as it is, owned by its owner.
core::Result<Saved> save_clipboard(platform::Clipboard& clipboard) {
  Q_TRY_ASSIGN(offers, clipboard.offers());
  if (offers.text) {
    if (auto text = clipboard.get_text()) return Saved(std::move(text).value());
  }
  if (offers.image) {
    auto image = clipboard.get_image();
    if (image) return Saved(std::move(image).value());
    return std::move(image).take_error();
  }
  if (offers.text) return core::err("the clipboard's text could not be read");
  return Saved();
}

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
  if (chord == PasteChord::CtrlShiftV || chord == PasteChord::ShiftInsert) modifiers.push_back(platform::kVkShift);
  std::vector<std::uint8_t> pressed;
  core::Result<void> result;
  for (std::uint8_t vk : modifiers) {
    // A failed press may still have gone down: it is released like the others.
    pressed.push_back(vk);
    result = sim.key(vk, platform::KeyDirection::Press);
    if (!result) break;
  }
  if (result) {
    switch (chord) {
      case PasteChord::ShiftInsert: result = sim.key(platform::kVkInsert, platform::KeyDirection::Click); break;
      case PasteChord::CtrlVByPosition: result = sim.key_by_place(U'v', platform::KeyDirection::Click); break;
      default: result = sim.layout_key(U'v', platform::KeyDirection::Click); break;
    }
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

core::Result<void> paste_via_clipboard(const Context& ctx, std::string_view text) {
  release_held_modifiers(ctx);
  ctx.wait(kModifierSettle);
  // The chord goes to the window in front; its class says how it pastes.
  const PasteChord chord = paste_chord_for(ctx.desktop->window_class(ctx.desktop->foreground_window()));
  Q_TRY_ASSIGN(saved, save_clipboard(*ctx.clipboard));
  std::optional<SavedPrimary> primary;
  if (chord == PasteChord::ShiftInsert) {
    Q_TRY_ASSIGN(user_primary, ctx.clipboard->get_primary_text());
    primary = SavedPrimary{std::move(user_primary)};
  }
  // The dictated text passes through the clipboard only for the paste: clipboard managers keep
  // it out of their history.
  Q_TRY_VOID(put_text(ctx, text, platform::ClipboardHistory::Excluded));
  // From here on every failure puts the user's content back before it answers.
  auto fail = [&](core::Result<void> failure) {
    restore_clipboard(*ctx.clipboard, saved);
    restore_primary(*ctx.clipboard, primary);
    return failure;
  };
  if (primary) {
    if (auto put = ctx.clipboard->set_primary_text(text, platform::ClipboardHistory::Excluded); !put) {
      return fail(std::move(put));
    }
  }
  ctx.wait(kPutToChord);
  auto sim = ctx.input->create();
  if (!sim) return fail(core::Result<void>(std::move(sim).take_error()));
  if (auto sent = send_paste_chord(**sim, chord); !sent) return fail(std::move(sent));
  ctx.wait(kChordToRestore);
  restore_clipboard(*ctx.clipboard, saved);
  restore_primary(*ctx.clipboard, primary);
  return core::ok();
}

core::Result<void> copy_text_fallback(const Context& ctx, std::string_view text) {
  return put_text(ctx, text, platform::ClipboardHistory::Allowed);
}

}  // namespace quillorin::insertion
