// Clipboard paste with the user's content put back, and the fallback copy.

#include <gtest/gtest.h>

#include "clipboard_contract.h"
#include "fixture.h"
#include "insertion/clipboard_paste.h"

namespace quillorin::insertion::testing {
namespace {

using platform::ClipboardHistory;
using platform::ClipboardImage;
using platform::ClipboardText;

TEST(PasteViaClipboard, PastesThenPutsTheUsersTextBackAfterTheWaits) {
  Session s;
  s.clipboard->put_text("user's text");
  s.input->hold_key(platform::kVkLWin);
  ASSERT_TRUE(paste_via_clipboard(s.ctx, "dictated").ok());
  EXPECT_EQ(s.desktop->field_text(kField), "dictated");
  EXPECT_EQ(s.clipboard->text(), (ClipboardText{"user's text", ClipboardHistory::Allowed}));
  // The Win key goes up before the chord; the dictated text is kept out of clipboard history.
  EXPECT_EQ(
      s.desktop->take_calls(),
      (std::vector<std::string>{"KeyUp(0x5B)", "Sleep(20)", "Clipboard.GetText", "Clipboard.SetText(8,excluded)",
                                "Sleep(40)", "Simulator.create", "Key(0x11,Press)", "LayoutKey(v,Click)",
                                "Key(0x11,Release)", "Sleep(400)", "Clipboard.SetText(11,allowed)", "Simulator.drop"}));
}

TEST(PasteViaClipboard, WhatIsRestored) {
  const ClipboardImage image{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}, ClipboardHistory::Allowed};
  struct Case {
    const char* name;
    std::function<void(FakeClipboard&)> before;
    std::optional<ClipboardText> text_after;
    std::optional<ClipboardImage> image_after;
  };
  for (const Case& c : std::vector<Case>{
           {"a marked text keeps its mark", [](FakeClipboard& c) { c.put_text("pw", ClipboardHistory::Excluded); },
            ClipboardText{"pw", ClipboardHistory::Excluded}, std::nullopt},
           {"only an image", [&](FakeClipboard& c) { c.put_image(image); }, std::nullopt, image},
           {"empty: the dictated text stays", [](FakeClipboard& c) { c.clear(); },
            ClipboardText{"dictated", ClipboardHistory::Excluded}, std::nullopt},
           {"another format: the dictated text stays", [](FakeClipboard& c) { c.put_other_format(); },
            ClipboardText{"dictated", ClipboardHistory::Excluded}, std::nullopt},
           {"unreadable: the dictated text stays",
            [](FakeClipboard& c) {
              c.put_text("user's");
              c.set_reads_fail(true);
            },
            ClipboardText{"dictated", ClipboardHistory::Excluded}, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    Session s;
    c.before(*s.clipboard);
    ASSERT_TRUE(paste_via_clipboard(s.ctx, "dictated").ok());
    EXPECT_EQ(s.clipboard->text(), c.text_after);
    EXPECT_EQ(s.clipboard->image(), c.image_after);
  }
}

TEST(PasteViaClipboard, BusyClipboardTriedFourTimes) {
  Session s;
  s.clipboard->put_text("user's text");
  s.clipboard->set_busy(6);  // both reads of the save and all four puts
  auto r = paste_via_clipboard(s.ctx, "dictated");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The native clipboard is not accessible due to being held by another party.");
  EXPECT_EQ(s.clipboard->text()->text, "user's text");
  EXPECT_EQ(s.clipboard->busy_hits(), 6);
  const auto calls = s.desktop->take_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Sleep(30)"), 3);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Simulator.create"), 0);
}

TEST(PasteViaClipboard, ChordFailuresLeaveTheDictatedText) {
  for (SimInput::Step step : {SimInput::Step::Create, SimInput::Step::Key, SimInput::Step::LayoutKey}) {
    Session s;
    s.clipboard->put_text("user's text");
    s.input->fail(step, "refused");
    auto r = paste_via_clipboard(s.ctx, "dictated");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "refused");
    EXPECT_EQ(s.clipboard->text()->text, "dictated");
    EXPECT_EQ(s.desktop->field_text(kField), "");
    const auto calls = s.desktop->take_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Sleep(400)"), 0);
  }
}

TEST(PasteViaClipboard, ControlIsReleasedWhenTheKeyFails) {
  Session s;
  s.input->fail(SimInput::Step::LayoutKey, "no key produces v");
  ASSERT_FALSE(paste_via_clipboard(s.ctx, "x").ok());
  const auto calls = s.desktop->take_calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"LayoutKey(v,Click)", "Key(0x11,Release)", "Simulator.drop"}));
}

TEST(CopyTextFallback, RetriesAndAnswersTheLastFailure) {
  Session s;
  s.clipboard->set_busy(3);
  ASSERT_TRUE(copy_text_fallback(s.ctx, "dictated").ok());
  EXPECT_EQ(s.clipboard->text(), (ClipboardText{"dictated", ClipboardHistory::Allowed}));
  EXPECT_EQ(*s.waited, std::chrono::milliseconds(90));

  s.clipboard->set_busy(3);
  s.clipboard->fail_text_puts(1);
  auto r = copy_text_fallback(s.ctx, "again");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard");
  EXPECT_EQ(s.clipboard->text()->text, "dictated");
}

TEST(FakeClipboard, KeepsTheClipboardContract) {
  FakeClipboard clipboard;
  check_clipboard_contract(clipboard, [](std::function<void()> calls) { calls(); });
}

}  // namespace
}  // namespace quillorin::insertion::testing
