#pragma once
// A clipboard for tests: text, an image, or another format, with the history mark, and a
// primary selection of text; a busy counter (the next N opens find it held by another party),
// failure injection for puts, and a journal of its operations.
//
// Threads: any; one mutex guards the state. Ownership: tests own it.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace quillorin::platform::testing {

class FakeClipboard final : public Clipboard {
 public:
  /// `journal` receives each operation as a text ("GetText", "SetText(7,excluded)", ...).
  explicit FakeClipboard(std::function<void(std::string)> journal = {});

  void put_text(std::string text, ClipboardHistory history = ClipboardHistory::Allowed);
  void put_image(ClipboardImage image);
  /// Content in a format the insertion never saves (files, rich text).
  void put_other_format();
  void clear();
  /// The next `opens` operations find the clipboard held by another party.
  void set_busy(int opens);
  /// The next `puts` puts (of a text or an image) find the clipboard held by another party.
  void set_puts_busy(int puts);
  /// The next `puts` puts of a text fail after the clipboard opened.
  void fail_text_puts(int puts);
  /// Reads fail while set (the content stays).
  void set_reads_fail(bool fail);

  /// The primary selection (nullopt: it holds nothing).
  void put_primary(std::optional<ClipboardText> text);
  std::optional<ClipboardText> primary() const;

  std::optional<ClipboardText> text() const;
  std::optional<ClipboardImage> image() const;
  /// How many operations found the clipboard busy so far.
  int busy_hits() const;

  core::Result<ClipboardOffers> offers() override;
  core::Result<ClipboardText> get_text() override;
  core::Result<ClipboardImage> get_image() override;
  core::Result<void> set_text(std::string_view text, ClipboardHistory history) override;
  core::Result<void> set_image(const ClipboardImage& image, ClipboardHistory history) override;
  core::Result<std::optional<ClipboardText>> get_primary_text() override;
  core::Result<void> set_primary_text(std::string_view text, ClipboardHistory history) override;
  void clear_primary() override;

 private:
  bool open(const char* operation);
  bool open_for_put();
  void note(std::string entry);

  std::function<void(std::string)> journal_;
  mutable std::mutex mu_;
  std::optional<ClipboardText> text_;
  std::optional<ClipboardImage> image_;
  std::optional<ClipboardText> primary_;
  int busy_puts_ = 0;
  int busy_ = 0;
  int busy_hits_ = 0;
  int failing_text_puts_ = 0;
  bool reads_fail_ = false;
};

}  // namespace quillorin::platform::testing
