/*
 * Keeps a clipboard inside the process, in three optional slots guarded by one mutex. Text and
 * image act as one selection, so storing either empties the other, while the primary text is set,
 * read and cleared on its own. Readers return copies made under the lock.
 */
#include "platform/clipboard.h"

#include <mutex>
#include <utility>

namespace quillorin::platform {
namespace {

// Nothing outside the process reads or writes it, so nobody ever takes a put.
class MemoryClipboard final : public Clipboard {
 public:
  core::Result<ClipboardOffers> offers() override {
    std::lock_guard lock(mu_);
    return ClipboardOffers{text_.has_value(), image_.has_value()};
  }
  core::Result<ClipboardText> get_text() override {
    std::lock_guard lock(mu_);
    if (!text_) return core::err("the clipboard holds no text");
    return *text_;
  }
  core::Result<ClipboardImage> get_image() override {
    std::lock_guard lock(mu_);
    if (!image_) return core::err("the clipboard holds no image");
    return *image_;
  }
  core::Result<void> set_text(std::string_view text, ClipboardHistory history) override {
    std::lock_guard lock(mu_);
    // Copies the bytes out of the view, so the caller's buffer need not outlive the call.
    text_ = ClipboardText{std::string(text), history};
    image_.reset();
    return core::ok();
  }
  core::Result<void> set_image(const ClipboardImage& image, ClipboardHistory history) override {
    std::lock_guard lock(mu_);
    image_ = image;
    // The history passed to this call overrides the one that came inside the copied image.
    image_->history = history;
    text_.reset();
    return core::ok();
  }
  core::Result<std::optional<ClipboardText>> get_primary_text() override {
    std::lock_guard lock(mu_);
    // An unset primary is a success holding nothing, whereas get_text and get_image answer an
    // absent entry with an error.
    return primary_;
  }
  core::Result<void> set_primary_text(std::string_view text, ClipboardHistory history) override {
    std::lock_guard lock(mu_);
    primary_ = ClipboardText{std::string(text), history};
    return core::ok();
  }
  void clear_primary() override {
    std::lock_guard lock(mu_);
    primary_.reset();
  }
  bool wait_for_fetch(WindowHandle, std::chrono::milliseconds) override { return false; }

 private:
  std::mutex mu_;
  std::optional<ClipboardText> text_;
  std::optional<ClipboardImage> image_;
  std::optional<ClipboardText> primary_;
};

}  // namespace

std::shared_ptr<Clipboard> make_memory_clipboard() { return std::make_shared<MemoryClipboard>(); }

}  // namespace quillorin::platform
