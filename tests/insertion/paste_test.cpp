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
  EXPECT_EQ(s.desktop->take_calls(),
            (std::vector<std::string>{"KeyUp(0x5B)", "Sleep(20)", "GetForegroundWindow", "GetWindowClass(2032806)",
                                      "Clipboard.Offers", "Clipboard.GetText", "Clipboard.SetText(8,excluded)",
                                      "Sleep(40)", "Simulator.create", "Key(0x11,Press)", "LayoutKey(v,Click)",
                                      "Key(0x11,Release)", "Sleep(400)", "Clipboard.WaitForFetch",
                                      "Clipboard.SetText(11,allowed)", "Simulator.drop"}));
}

// The user's content goes back only once the target's program took the text: one that has not
// asked for it (busy or stopped, or the chord went to a client grabbing the keyboard) would
// paste the user's own content when it gets to the chord. A clipboard manager copying the text
// is not the target.
TEST(PasteViaClipboard, NothingIsPutBackUntilTheTargetTookTheText) {
  for (bool manager : {false, true}) {
    SCOPED_TRACE(manager ? "a clipboard manager copies each put" : "no clipboard manager");
    Session s;
    s.clipboard->put_text("user's text");
    s.clipboard->put_primary(ClipboardText{"selected", ClipboardHistory::Allowed});
    if (manager) s.clipboard->fetch_after_each_put(kOther);
    s.input->swallow_keys(true);
    auto r = paste_via_clipboard(s.ctx, "dictated");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, PasteLanding::NotTaken);
    EXPECT_EQ(s.clipboard->text(), (ClipboardText{"dictated", ClipboardHistory::Excluded}));
    EXPECT_EQ(s.clipboard->primary()->text, "selected");
    // The target comes to the chord late: it gets the dictation.
    EXPECT_EQ(s.clipboard->fetch_text(kApp)->text, "dictated");
  }
}

// The primary selection's old content (put back by an earlier paste) taken by the target does
// not stand for the clipboard's paste.
TEST(PasteViaClipboard, AnEarlierPrimarySelectionIsNotThePaste) {
  Session s;
  ASSERT_TRUE(s.clipboard->set_primary_text("restored earlier", ClipboardHistory::Allowed).ok());
  s.clipboard->put_text("user's text");
  s.input->swallow_keys(true);
  auto r = paste_via_clipboard(s.ctx, "dictated");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(*r, PasteLanding::NotTaken);
  (void)s.clipboard->fetch_primary(kApp);
  EXPECT_FALSE(s.clipboard->wait_for_fetch(kApp, std::chrono::milliseconds(0)));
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
  s.clipboard->set_puts_busy(4);
  auto r = paste_via_clipboard(s.ctx, "dictated");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The native clipboard is not accessible due to being held by another party.");
  EXPECT_EQ(s.clipboard->text()->text, "user's text");
  EXPECT_EQ(s.clipboard->busy_hits(), 4);
  const auto calls = s.desktop->take_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Sleep(30)"), 3);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Simulator.create"), 0);
}

// Content that is there but cannot be saved stays with its owner: nothing is put, no chord.
TEST(PasteViaClipboard, WhatCannotBeSavedIsNotTouched) {
  const ClipboardImage image{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}, ClipboardHistory::Allowed};
  struct Case {
    const char* name;
    std::function<void(FakeClipboard&)> before;
  };
  for (const Case& c : std::vector<Case>{
           {"the owner does not answer", [](FakeClipboard& c) { c.set_busy(1); }},
           {"unreadable text",
            [](FakeClipboard& c) {
              c.put_text("user's");
              c.set_reads_fail(true);
            }},
           {"an image past the bound",
            [&](FakeClipboard& c) {
              c.put_image(image);
              c.set_reads_fail(true);
            }},
       }) {
    SCOPED_TRACE(c.name);
    Session s;
    s.clipboard->put_text("user's");
    c.before(*s.clipboard);
    const auto text_before = s.clipboard->text();
    const auto image_before = s.clipboard->image();
    ASSERT_FALSE(paste_via_clipboard(s.ctx, "dictated").ok());
    EXPECT_EQ(s.clipboard->text(), text_before);
    EXPECT_EQ(s.clipboard->image(), image_before);
    const auto calls = s.desktop->take_calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& e) { return e.find("Set") != e.npos; }),
              0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Simulator.create"), 0);
  }
}

// A failure once the dictated text is on the clipboard puts the user's content back.
TEST(PasteViaClipboard, ChordFailuresPutTheUsersContentBack) {
  for (SimInput::Step step : {SimInput::Step::Create, SimInput::Step::Key, SimInput::Step::LayoutKey}) {
    Session s;
    s.clipboard->put_text("user's text");
    s.input->fail(step, "refused");
    auto r = paste_via_clipboard(s.ctx, "dictated");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "refused");
    EXPECT_EQ(s.clipboard->text()->text, "user's text");
    EXPECT_EQ(s.desktop->field_text(kField), "");
    const auto calls = s.desktop->take_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Sleep(400)"), 0);
  }
}

TEST(WindowKeys, ByWindowClass) {
  using platform::WindowClass;
  struct Case {
    std::optional<WindowClass> window_class;
    WindowKeys want;
  };
  constexpr WindowKeys kTerminalShiftInsert{PasteChord::ShiftInsert, true, false};
  constexpr WindowKeys kTerminalCtrlShiftV{PasteChord::CtrlShiftV, true, false};
  for (const Case& c : std::vector<Case>{
           {std::nullopt, {}},
           {WindowClass{"gedit", "Gedit"}, {}},
           {WindowClass{"", ""}, {}},
           {WindowClass{"xterm", "XTerm"}, kTerminalShiftInsert},
           {WindowClass{"myshell", "XTerm"}, kTerminalShiftInsert},  // xterm -name myshell
           {WindowClass{"urxvt", "URxvt"}, {PasteChord::ShiftInsert, true, true}},
           {WindowClass{"myshell", "URxvt"}, {PasteChord::ShiftInsert, true, true}},
           {WindowClass{"emacs", "Emacs"}, {PasteChord::ShiftInsert, false, false}},
           {WindowClass{"gvim", "Gvim"}, {PasteChord::ShiftInsert, false, false}},
           {WindowClass{"sakura", "Sakura"}, kTerminalCtrlShiftV},
           {WindowClass{"gnome-terminal-server", "Gnome-terminal"}, kTerminalCtrlShiftV},
           {WindowClass{"Alacritty", "Alacritty"}, kTerminalCtrlShiftV},
           {WindowClass{"st-256color", "st-256color"}, kTerminalCtrlShiftV},
           {WindowClass{"konsole", "konsole"}, kTerminalCtrlShiftV},
           {WindowClass{"chromium", "Chromium"}, {PasteChord::CtrlVByPosition, false, false}},
           {WindowClass{"tmp_page.html", "Chromium"}, {PasteChord::CtrlVByPosition, false, false}},  // --app
           {WindowClass{"google-chrome", "Google-chrome"}, {PasteChord::CtrlVByPosition, false, false}},
           {WindowClass{"code", "Code"}, {PasteChord::CtrlVByPosition, false, false}},
           {WindowClass{"Navigator", "firefox-esr"}, {}},
       }) {
    EXPECT_EQ(window_keys_for(c.window_class), c.want)
        << (c.window_class ? c.window_class->instance + "/" + c.window_class->name : "none");
  }
}

// By what the window's program is: one holding a pseudo-terminal is a terminal whatever its class
// (one no list names pastes with Shift+Insert), and so is one that cannot be looked at unless its
// class names a program that is no terminal; a window without a class goes by its executable.
TEST(WindowKeys, ByTheProgram) {
  using platform::WindowClass;
  using platform::WindowProgram;
  struct Case {
    std::optional<WindowClass> window_class;
    WindowProgram program;
    WindowKeys want;
  };
  for (const Case& c : std::vector<Case>{
           {WindowClass{"zutty", "Zutty"}, {true, "zutty"}, {PasteChord::ShiftInsert, true, false}},
           {WindowClass{"pterm", "Pterm"}, {true, "pterm"}, {PasteChord::ShiftInsert, true, false}},
           {WindowClass{"gedit", "Gedit"}, {false, "gedit"}, {}},
           // Unknown: no Enter, the common chord.
           {WindowClass{"gedit", "Gedit"}, {std::nullopt, ""}, {PasteChord::CtrlV, true, false}},
           {std::nullopt, {std::nullopt, ""}, {PasteChord::CtrlV, true, false}},
           // A class that names no terminal, whose program cannot be looked at.
           {WindowClass{"chromium", "Chromium"}, {std::nullopt, ""}, {PasteChord::CtrlVByPosition, false, false}},
           {WindowClass{"emacs", "Emacs"}, {std::nullopt, ""}, {PasteChord::ShiftInsert, false, false}},
           // Emacs running a shell holds a pseudo-terminal: its line breaks could run a line.
           {WindowClass{"emacs", "Emacs"}, {true, "emacs"}, {PasteChord::ShiftInsert, true, false}},
           // xterm whose WM_CLASS was taken away: still xterm, by its executable.
           {std::nullopt, {true, "xterm"}, {PasteChord::ShiftInsert, true, false}},
           {WindowClass{"", ""}, {true, "urxvt"}, {PasteChord::ShiftInsert, true, true}},
           // A listed terminal stays one even when its descriptors cannot be read.
           {WindowClass{"sakura", "Sakura"}, {std::nullopt, ""}, {PasteChord::CtrlShiftV, true, false}},
       }) {
    EXPECT_EQ(window_keys_for(c.window_class, c.program), c.want)
        << (c.window_class ? c.window_class->instance + "/" + c.window_class->name : "none") << " "
        << c.program.executable;
  }
}

// The user switched windows while the clipboard was saved (a slow owner takes up to 2 s): no
// chord is sent, the text stays on the clipboard, the user's content is not put back over it.
TEST(PasteViaClipboard, NoChordWhenTheFocusMovedMeanwhile) {
  Session s;
  s.clipboard->put_text("user's text");
  s.ctx.sleep = [d = s.desktop](std::chrono::milliseconds ms) {
    d->note("Sleep(" + std::to_string(ms.count()) + ")");
    if (ms == std::chrono::milliseconds(40)) d->set_foreground(kOther);
  };
  auto r = paste_via_clipboard(s.ctx, "dictated");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, PasteLanding::FocusMoved);
  EXPECT_EQ(s.clipboard->text()->text, "dictated");
  EXPECT_EQ(s.desktop->field_text(kField), "");
  const auto calls = s.desktop->take_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Chord(focus elsewhere)"), calls.end());
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& e) { return e.rfind("Key(", 0) == 0; }), 0);
}

// Each chord's keys, and every modifier pressed released on every path, also when the key or
// a release fails.
TEST(PasteChord, EveryModifierIsReleased) {
  struct Case {
    const char* window_class;
    std::optional<SimInput::Step> failing;
    std::vector<std::string> keys;
  };
  for (const Case& c : std::vector<Case>{
           {"Gedit", std::nullopt, {"Key(0x11,Press)", "LayoutKey(v,Click)", "Key(0x11,Release)"}},
           {"Gedit", SimInput::Step::LayoutKey, {"Key(0x11,Press)", "LayoutKey(v,Click)", "Key(0x11,Release)"}},
           {"Sakura",
            std::nullopt,
            {"Key(0x11,Press)", "Key(0x10,Press)", "LayoutKey(v,Click)", "Key(0x10,Release)", "Key(0x11,Release)"}},
           {"Sakura",
            SimInput::Step::LayoutKey,
            {"Key(0x11,Press)", "Key(0x10,Press)", "LayoutKey(v,Click)", "Key(0x10,Release)", "Key(0x11,Release)"}},
           {"XTerm", std::nullopt, {"Key(0x10,Press)", "Key(0x2D,Click)", "Key(0x10,Release)"}},
           // Chromium reads the letter by the key's place.
           {"Chromium", std::nullopt, {"Key(0x11,Press)", "KeyByPlace(v,Click)", "Key(0x11,Release)"}},
           // A failing press: what may have gone down is released all the same.
           {"XTerm", SimInput::Step::Key, {"Key(0x10,Press)", "Key(0x10,Release)"}},
       }) {
    SCOPED_TRACE(std::string(c.window_class) + (c.failing ? " failing" : ""));
    Session s;
    s.desktop->add_window(
        kApp, {.class_name = c.window_class, .rect = {100, 100, 900, 700}, .process_id = 77, .thread_id = kAppThread});
    if (c.failing) s.input->fail(*c.failing, "refused");
    EXPECT_EQ(paste_via_clipboard(s.ctx, "x").ok(), !c.failing);
    std::vector<std::string> keys;
    bool dropped = false;
    for (const std::string& e : s.desktop->take_calls()) {
      if (e == "Simulator.drop") dropped = true;
      // The simulator's own release on drop would come after the drop's marker: none is left.
      if (!dropped && (e.rfind("Key(", 0) == 0 || e.rfind("LayoutKey(", 0) == 0 || e.rfind("KeyByPlace(", 0) == 0)) {
        keys.push_back(e);
      }
    }
    EXPECT_EQ(keys, c.keys);
  }
}

// Shift+Insert pastes the primary selection: the text stands in for it and the user's is put
// back (or the selection given up when there was none), as the clipboard is.
TEST(PasteViaClipboard, ShiftInsertTargetsGetThePrimarySelection) {
  for (const std::optional<ClipboardText>& user_primary :
       {std::optional<ClipboardText>(ClipboardText{"selected", ClipboardHistory::Allowed}),
        std::optional<ClipboardText>()}) {
    Session s;
    s.desktop->add_window(kApp, {.class_name = "XTerm",
                                 .instance_name = "xterm",
                                 .rect = {100, 100, 900, 700},
                                 .process_id = 77,
                                 .thread_id = kAppThread});
    s.clipboard->put_text("user's text");
    s.clipboard->put_primary(user_primary);
    ASSERT_TRUE(paste_via_clipboard(s.ctx, "dictated").ok());
    EXPECT_EQ(s.desktop->field_text(kField), "dictated");
    EXPECT_EQ(s.clipboard->primary(), user_primary);
    EXPECT_EQ(s.clipboard->text()->text, "user's text");
  }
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

// qcmd's clipboard: the contract, and a primary selection of its own beside the clipboard.
TEST(MemoryClipboard, KeepsTheClipboardContractAndAPrimarySelection) {
  auto clipboard = platform::make_memory_clipboard();
  check_clipboard_contract(*clipboard, [](std::function<void()> calls) { calls(); });
  EXPECT_EQ(clipboard->get_primary_text().value(), std::nullopt);
  ASSERT_TRUE(clipboard->set_primary_text("selected", ClipboardHistory::Excluded).ok());
  EXPECT_EQ(clipboard->get_primary_text().value(), (ClipboardText{"selected", ClipboardHistory::Excluded}));
  EXPECT_EQ(clipboard->offers().value(), (platform::ClipboardOffers{false, true}));  // the contract's image stays
  clipboard->clear_primary();
  EXPECT_EQ(clipboard->get_primary_text().value(), std::nullopt);
  EXPECT_FALSE(clipboard->wait_for_fetch(1, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace quillorin::insertion::testing
