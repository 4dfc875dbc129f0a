/*
 * Keeps a clipboard and a primary selection in memory so that tests can play the other programs
 * around the code under test. The test side fills the content and arms countdowns of busy opens or
 * failing puts; the Clipboard operations then use those up under the mutex and report the outcome.
 * A put through set_text, set_image or set_primary_text starts a new set of takers, which the
 * fetch calls fill and wait_for_fetch consults. Journal entries are sent after the mutex is
 * released.
 */
#include "platform/testing/fake_clipboard.h"

#include <utility>

namespace quillorin::platform::testing {
namespace {

const char* history_text(ClipboardHistory h) { return h == ClipboardHistory::Excluded ? "excluded" : "allowed"; }

}  // namespace

FakeClipboard::FakeClipboard(std::function<void(std::string)> journal) : journal_(std::move(journal)) {}

// Stands for another program's copy, so it skips the busy and failure countdowns, writes no
// journal entry and leaves the recorded takers as they were.
void FakeClipboard::put_text(std::string text, ClipboardHistory history) {
  std::lock_guard lock(mu_);
  text_ = ClipboardText{std::move(text), history};
  image_.reset();
}

void FakeClipboard::put_image(ClipboardImage image) {
  std::lock_guard lock(mu_);
  text_.reset();
  image_ = std::move(image);
}

// An unknown format is modelled as neither text nor image, so offers() reports both as absent.
void FakeClipboard::put_other_format() { clear(); }

void FakeClipboard::clear() {
  std::lock_guard lock(mu_);
  text_.reset();
  image_.reset();
}

void FakeClipboard::set_busy(int opens) {
  std::lock_guard lock(mu_);
  // Replaces what is left of an earlier count instead of adding to it; zero ends the busy spell.
  busy_ = opens;
}

void FakeClipboard::set_puts_busy(int puts) {
  std::lock_guard lock(mu_);
  busy_puts_ = puts;
}

void FakeClipboard::put_primary(std::optional<ClipboardText> text) {
  std::lock_guard lock(mu_);
  primary_ = std::move(text);
}

std::optional<ClipboardText> FakeClipboard::primary() const {
  std::lock_guard lock(mu_);
  return primary_;
}

void FakeClipboard::fail_text_puts(int puts) {
  std::lock_guard lock(mu_);
  failing_text_puts_ = puts;
}

void FakeClipboard::set_reads_fail(bool fail) {
  std::lock_guard lock(mu_);
  reads_fail_ = fail;
}

std::optional<ClipboardText> FakeClipboard::fetch_text(WindowHandle by) {
  std::lock_guard lock(mu_);
  // An empty clipboard records no taker, so a paste that got nothing does not satisfy
  // wait_for_fetch.
  if (text_) clipboard_takers_.insert(by);
  return text_;
}

std::optional<ClipboardText> FakeClipboard::fetch_primary(WindowHandle by) {
  std::lock_guard lock(mu_);
  if (primary_) primary_takers_.insert(by);
  return primary_;
}

void FakeClipboard::fetch_after_each_put(WindowHandle by) {
  std::lock_guard lock(mu_);
  manager_ = by;
}

bool FakeClipboard::wait_for_fetch(WindowHandle window, std::chrono::milliseconds) {
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    // Takers of the primary selection count only while it had the latest put; clipboard takers
    // count even after a later primary put, which does not clear them.
    taken = clipboard_takers_.count(window) != 0 || (primary_last_ && primary_takers_.count(window) != 0);
  }
  note("WaitForFetch");
  return taken;
}

std::optional<ClipboardText> FakeClipboard::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::optional<ClipboardImage> FakeClipboard::image() const {
  std::lock_guard lock(mu_);
  return image_;
}

int FakeClipboard::busy_hits() const {
  std::lock_guard lock(mu_);
  return busy_hits_;
}

void FakeClipboard::note(std::string entry) {
  // Callers must have released the mutex: it is not recursive, so a journal that calls back into
  // this object would otherwise deadlock.
  if (journal_) journal_(std::move(entry));
}

// Called with the lock held, after a put.
void FakeClipboard::taken_by_manager(std::set<WindowHandle>& takers) {
  // Which set was passed tells which selection was put, so callers must pass the member itself,
  // not a copy.
  primary_last_ = &takers == &primary_takers_;
  takers.clear();
  if (manager_ != 0) takers.insert(manager_);
}

// Called with the lock held.
bool FakeClipboard::open(const char*) {
  // Each refused open uses up one count: after set_busy(2) two opens fail, the third succeeds, and
  // busy_hits_ has grown by 2.
  if (busy_ <= 0) return true;
  --busy_;
  ++busy_hits_;
  return false;
}

// Called with the lock held.
bool FakeClipboard::open_for_put() {
  // The put-only count is spent first and leaves busy_ alone. With both at 1, two puts in a row
  // are refused and the third goes through.
  if (busy_puts_ > 0) {
    --busy_puts_;
    ++busy_hits_;
    return false;
  }
  return open("Put");
}

core::Result<ClipboardOffers> FakeClipboard::offers() {
  ClipboardOffers out;
  bool opened = false;
  {
    std::lock_guard lock(mu_);
    opened = open("Offers");
    out = ClipboardOffers{text_.has_value(), image_.has_value()};
  }
  note("Offers");
  if (!opened) return core::err(std::string(kClipboardBusyText));
  return out;
}

core::Result<ClipboardText> FakeClipboard::get_text() {
  std::optional<ClipboardText> out;
  bool opened = false;
  {
    std::lock_guard lock(mu_);
    opened = open("GetText");
    // A failing read looks the same to the caller as a clipboard without text, while offers()
    // still reports the text.
    if (opened && !reads_fail_) out = text_;
  }
  note("GetText");
  if (!opened) return core::err(std::string(kClipboardBusyText));
  if (!out) return core::err("the clipboard holds no text");
  return *out;
}

core::Result<ClipboardImage> FakeClipboard::get_image() {
  std::optional<ClipboardImage> out;
  bool opened = false;
  {
    std::lock_guard lock(mu_);
    opened = open("GetImage");
    if (opened && !reads_fail_) out = image_;
  }
  note("GetImage");
  if (!opened) return core::err(std::string(kClipboardBusyText));
  if (!out) return core::err("the clipboard holds no image");
  return *out;
}

core::Result<void> FakeClipboard::set_text(std::string_view text, ClipboardHistory history) {
  enum class Outcome { Busy, Failed, Done } outcome = Outcome::Done;
  {
    std::lock_guard lock(mu_);
    if (!open_for_put()) {
      outcome = Outcome::Busy;
    } else if (failing_text_puts_ > 0) {
      // Reached only once the open succeeded, so a busy put does not use up an injected failure.
      // The old content and its takers stay.
      --failing_text_puts_;
      outcome = Outcome::Failed;
    } else {
      text_ = ClipboardText{std::string(text), history};
      image_.reset();
      taken_by_manager(clipboard_takers_);
    }
  }
  note("SetText(" + std::to_string(text.size()) + "," + history_text(history) + ")");
  switch (outcome) {
    case Outcome::Busy: return core::err(std::string(kClipboardBusyText));
    case Outcome::Failed: return core::err(std::string(kClipboardPutTextFailedText));
    case Outcome::Done: return core::ok();
  }
  return core::ok();
}

core::Result<void> FakeClipboard::set_image(const ClipboardImage& image, ClipboardHistory history) {
  bool opened = false;
  {
    std::lock_guard lock(mu_);
    opened = open_for_put();
    if (opened) {
      text_.reset();
      image_ = image;
      // The argument overrides whatever history mark the passed image carried.
      image_->history = history;
      taken_by_manager(clipboard_takers_);
    }
  }
  note(std::string("SetImage(") + history_text(history) + ")");
  if (!opened) return core::err(std::string(kClipboardBusyText));
  return core::ok();
}

core::Result<std::optional<ClipboardText>> FakeClipboard::get_primary_text() {
  std::optional<ClipboardText> out;
  bool readable = false;
  {
    std::lock_guard lock(mu_);
    readable = !reads_fail_;
    // The primary selection is not subject to the busy counts, and an empty one is a success
    // holding nullopt, unlike get_text, which returns an error.
    out = primary_;
  }
  note("GetPrimary");
  if (!readable) return core::err("the primary selection cannot be read");
  return out;
}

core::Result<void> FakeClipboard::set_primary_text(std::string_view text, ClipboardHistory history) {
  {
    std::lock_guard lock(mu_);
    primary_ = ClipboardText{std::string(text), history};
    taken_by_manager(primary_takers_);
  }
  note("SetPrimary(" + std::to_string(text.size()) + "," + history_text(history) + ")");
  return core::ok();
}

void FakeClipboard::clear_primary() {
  {
    std::lock_guard lock(mu_);
    // Only the content goes; the takers of the last primary put stay recorded, so wait_for_fetch
    // can still answer true.
    primary_.reset();
  }
  note("ClearPrimary");
}

}  // namespace quillorin::platform::testing
