#pragma once
// A clipboard for tests: text, an image, or another format, with the history mark, and a
// primary selection of text; a busy counter (the next N opens find it held by another party),
// failure injection for puts, the programs (by window) that took the latest put, and a journal
// of its operations.
//
// Threads: any; one mutex guards the state. Ownership: tests own it.

#include <functional>
#include <mutex>
#include <optional>
#include <set>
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

  /// A paste by the program of `by`: the text (or primary selection) as it is now, noted as
  /// taken by that program.
  std::optional<ClipboardText> fetch_text(WindowHandle by);
  std::optional<ClipboardText> fetch_primary(WindowHandle by);
  /// Every later put is taken at once by the program of `by` too (a clipboard manager); 0: none.
  void fetch_after_each_put(WindowHandle by);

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
  /// Answers at once: the fake's programs take a paste while the chord is sent.
  bool wait_for_fetch(WindowHandle window, std::chrono::milliseconds limit) override;

 private:
  bool open(const char* operation);
  bool open_for_put();
  void taken_by_manager(std::set<WindowHandle>& takers);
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
  // The programs that took the latest put of the clipboard and of the primary selection.
  std::set<WindowHandle> clipboard_takers_;
  std::set<WindowHandle> primary_takers_;
  WindowHandle manager_ = 0;
  // The latest put was of the primary selection.
  bool primary_last_ = false;
};

}  // namespace quillorin::platform::testing
