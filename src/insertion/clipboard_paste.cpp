#include "insertion/clipboard_paste.h"

#include <optional>
#include <variant>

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

Saved save_clipboard(platform::Clipboard& clipboard) {
  if (auto text = clipboard.get_text()) return std::move(text).value();
  if (auto image = clipboard.get_image()) return std::move(image).value();
  return {};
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

core::Result<void> send_paste_chord(platform::Simulator& sim) {
  Q_TRY_VOID(sim.key(platform::kVkControl, platform::KeyDirection::Press));
  Q_TRY_VOID(sim.layout_key(U'v', platform::KeyDirection::Click));
  Q_TRY_VOID(sim.key(platform::kVkControl, platform::KeyDirection::Release));
  return core::ok();
}

}  // namespace

core::Result<void> paste_via_clipboard(const Context& ctx, std::string_view text) {
  release_held_modifiers(ctx);
  ctx.wait(kModifierSettle);
  const Saved saved = save_clipboard(*ctx.clipboard);
  // The dictated text passes through the clipboard only for the paste: clipboard managers keep
  // it out of their history.
  Q_TRY_VOID(put_text(ctx, text, platform::ClipboardHistory::Excluded));
  ctx.wait(kPutToChord);
  Q_TRY_ASSIGN(sim, ctx.input->create());
  Q_TRY_VOID(send_paste_chord(*sim));
  ctx.wait(kChordToRestore);
  restore_clipboard(*ctx.clipboard, saved);
  return core::ok();
}

core::Result<void> copy_text_fallback(const Context& ctx, std::string_view text) {
  return put_text(ctx, text, platform::ClipboardHistory::Allowed);
}

}  // namespace quillorin::insertion
