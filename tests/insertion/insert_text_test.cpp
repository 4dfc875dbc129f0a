// insert_text's procedure on the simulated desktop: options, pointer mode, the scenario table of
// outcomes, the trace lines of a run, and one insertion at a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fixture.h"
#include "insertion/insert_text.h"
#include "insertion/trace.h"

namespace quillorin::insertion::testing {
namespace {

using core::Json;

// Options come as an object or as an array of exactly two elements, restore first. An absent key
// and a null both leave the option unset, and unknown keys are passed over. A row with nullopt
// expects the reader to refuse the input.
TEST(InsertTextOptionsReader, Forms) {
  struct Case {
    const char* json;
    std::optional<InsertTextOptions> options;
  };
  for (const Case& c : std::vector<Case>{
           {R"({})", InsertTextOptions{}},
           {R"({"restoreFocusTarget": null, "mode": "x"})", InsertTextOptions{}},
           {R"({"avoidClipboardWhenWinDown": false, "restoreFocusTarget": true})", InsertTextOptions{true, false}},
           {R"([false, null])", InsertTextOptions{false, std::nullopt}},
           {R"([true])", std::nullopt},
           {R"([true, true, true])", std::nullopt},
           {R"({"restoreFocusTarget": "yes"})", std::nullopt},
           {R"([1, true])", std::nullopt},
           {R"("options")", std::nullopt},
           {R"(true)", std::nullopt},
       }) {
    // Whether the reader accepts is compared first; the values are compared only where both sides
    // have some, so a wrongly refused row fails without reading an empty result.
    auto r = read_insert_text_options(Json::parse(c.json));
    EXPECT_EQ(r.ok(), c.options.has_value()) << c.json;
    if (r.ok() && c.options) {
      EXPECT_EQ(*r, *c.options) << c.json;
    }
  }
  // The messages are compared word for word, one for a wrong length and one for a wrong type, so a
  // change of wording in the reader shows up here.
  EXPECT_EQ(read_insert_text_options(Json::parse("[true]")).error(),
            "invalid length 1, expected struct InsertTextOptions with 2 elements");
  EXPECT_EQ(read_insert_text_options(Json::parse(R"({"restoreFocusTarget": "yes"})")).error(),
            "invalid type: string, expected a boolean");
}

// Compares the written string and not the parsed object, so a changed key order fails even though
// the JSON would mean the same.
TEST(InsertResultJson, KeysInOrder) {
  EXPECT_EQ(
      core::write_json_compact(to_json(InsertResult{"clipboard_paste", true, false, "ok_paste_at_target"})),
      R"({"method":"clipboard_paste","restored_focus":true,"fallback_copied":false,"insert_outcome":"ok_paste_at_target"})");
}

// The value is trimmed and compared without regard to case, and as a whole: " Strict " counts,
// "stricter" does not. Whatever else is set, or nothing at all, leaves the mode other than strict.
TEST(PointerRestoreMode, FromEnvironment) {
  for (auto [value, strict] : std::vector<std::pair<std::optional<std::string>, bool>>{{" Strict ", true},
                                                                                       {"STRICT", true},
                                                                                       {"stricter", false},
                                                                                       {"", false},
                                                                                       {"minimal", false},
                                                                                       {std::nullopt, false}}) {
    core::Env env;
    // Keeps the unset variable apart from the one set to an empty string; both are rows of the
    // table.
    if (value) env.set("QUILLORIN_POINTER_RESTORE_MODE", *value);
    EXPECT_EQ(pointer_restore_mode_from_env(env) == PointerRestoreMode::Strict, strict) << value.value_or("<unset>");
  }
}

// A target without a caret point. Its cursor point equals the fixture's starting cursor (400,
// 300), so the pointer has not drifted unless a test moves it.
constexpr InsertTarget kFieldTarget{kApp, kField, std::nullopt, Point{400, 300}};
// The same field with a caret point, which differs from the cursor point so that a trace shows
// which of the two was clicked.
constexpr InsertTarget kCaretTarget{kApp, kField, Point{300, 388}, Point{400, 300}};

// Click effects by click number (1-based): the foreground window and the application's focus
// after that click; later clicks repeat the last entry.
std::function<void(Point)> clicks(Session& s, std::vector<std::pair<WindowHandle, WindowHandle>> after) {
  // The count is held by shared pointer so that copies of the returned function go on counting
  // together.
  auto n = std::make_shared<std::size_t>(0);
  // The desktop is held by plain pointer because the function is handed to that same desktop; a
  // shared pointer could make it keep itself alive. The session must therefore outlive the
  // function.
  return [d = s.desktop.get(), after, n](Point) {
    // With three entries, click 1 reads index 0 and click 5 reads min(5, 3) - 1 = 2, the last. The
    // list must hold at least one entry: for an empty one the index wraps around and at() throws.
    const auto& [fg, focus] = after.at(std::min(++*n, after.size()) - 1);
    d->set_foreground(fg);
    d->set_thread_focus(kAppThread, focus);
  };
}

// One row: the target put into the slot, changes to a fresh session, the restore argument, and
// what must come of it. The expected result reads method, restored focus, fallback copied,
// outcome.
struct Scenario {
  const char* name;
  std::optional<InsertTarget> target;
  std::function<void(Session&)> arrange;
  bool restore_focus;
  InsertResult expected;
  /// What the field holds afterwards.
  std::string typed;
};

// Rows differ in what stands between the stored target and the text: another window in front, a
// wrong focus, a failing click or key. Each runs with the default pointer mode unless it sets the
// variable, and with the clipboard avoided while a Win key is down.
TEST(PerformTextInsertion, Scenarios) {
  const std::vector<Scenario> scenarios = {
      {"no target: straight to the paste",
       std::nullopt,
       [](Session&) {},
       true,
       {"clipboard_paste", false, false, "ok_paste_at_target"},
       "dictated"},
      {"target in front with its field focused",
       kFieldTarget,
       [](Session&) {},
       true,
       {"clipboard_paste", true, false, "ok_paste_at_target"},
       "dictated"},
      {"user switched applications",
       kFieldTarget,
       [](Session& s) { s.desktop->set_foreground(kOther); },
       true,
       {"clipboard_paste", true, false, "cross_app_restored"},
       "dictated"},
      {"pointer drifted",
       kFieldTarget,
       [](Session& s) {
         // The pointer moves from the captured x of 400 to 800, which is still inside the
         // application's window (100 to 900), so this is drift within one application and not a
         // switch.
         s.desktop->set_cursor(Point{800, 300});
       },
       true,
       {"clipboard_paste", true, false, "field_drift_restored"},
       "dictated"},
      {"no restore, another window in front, caret click brings the target",
       kCaretTarget,
       [](Session& s) {
         // The restore is switched off, so only the click can bring the application forward. The
         // outcome is then coordinate_fallback, and restored_focus stays false.
         s.desktop->set_foreground(kOther);
         s.desktop->set_click_effect(clicks(s, {{kApp, kField}}));
       },
       false,
       {"clipboard_paste", false, false, "coordinate_fallback"},
       "dictated"},
      {"no restore, another window stays in front",
       kCaretTarget,
       [](Session& s) { s.desktop->set_foreground(kOther); },
       false,
       {"clipboard_fallback", false, true, "focus_mismatch_after_restore"},
       ""},
      {"no restore and no point captured",
       InsertTarget{kApp, kField, std::nullopt, std::nullopt},
       [](Session& s) { s.desktop->set_foreground(kOther); },
       false,
       {"clipboard_fallback", false, true, "focus_mismatch_after_restore"},
       ""},
      {"minimal: caret clicks leave no focus: coordinate click",
       kCaretTarget,
       [](Session& s) {
         // The focus starts in the wrong field, which calls for clicks. The first two leave the
         // application with no focus at all; the third puts it into the field.
         s.desktop->set_thread_focus(kAppThread, kOtherField);
         s.desktop->set_click_effect(clicks(s, {{kApp, 0}, {kApp, 0}, {kApp, kField}}));
       },
       true,
       {"clipboard_paste", true, false, "coordinate_fallback"},
       "dictated"},
      {"strict: the second check is made at once",
       kCaretTarget,
       [](Session& s) {
         // The wrong focus and the click effects are those of the minimal row before it. Only the
         // mode differs, and with it the outcome: field_drift_restored in place of
         // coordinate_fallback.
         s.env.set("QUILLORIN_POINTER_RESTORE_MODE", "strict");
         s.desktop->set_thread_focus(kAppThread, kOtherField);
         s.desktop->set_click_effect(clicks(s, {{kApp, 0}, {kApp, 0}, {kApp, kField}}));
       },
       true,
       {"clipboard_paste", true, false, "field_drift_restored"},
       "dictated"},
      {"no caret, no mouse restore: ready while the target is in front",
       kFieldTarget,
       [](Session& s) { s.desktop->set_thread_focus(kAppThread, kOtherField); },
       true,
       {"clipboard_paste", true, false, "field_drift_restored"},
       ""},
      {"recovered by the bounded re-restore",
       kCaretTarget,
       [](Session& s) {
         // The click gives the field its focus but leaves another window in front. Bringing the
         // application forward once more is then enough, as the focus is already right.
         s.desktop->set_thread_focus(kAppThread, kOtherField);
         s.desktop->set_click_effect(clicks(s, {{kOther, kField}}));
       },
       true,
       {"clipboard_paste", true, false, "ok_rerestore_recovered"},
       "dictated"},
      {"still not ready after the re-restore",
       kCaretTarget,
       [](Session& s) {
         // Each activation throws the focus back to the wrong field, so restoring again cannot
         // help. The click list ends with another window in front, and later clicks repeat that
         // entry, so the target does not become ready.
         s.desktop->set_thread_focus(kAppThread, kOtherField);
         s.desktop->set_activation_effect(
             [d = s.desktop.get()](WindowHandle) { d->set_thread_focus(kAppThread, kOtherField); });
         s.desktop->set_click_effect(
             clicks(s, {{kOther, kField}, {kOther, kField}, {kApp, 0}, {kApp, 0}, {kOther, kField}}));
       },
       true,
       {"clipboard_fallback", true, true, "target_not_ready"},
       ""},
      {"re-focusing click fails",
       kCaretTarget,
       [](Session& s) {
         // The wrong focus is needed here: with the field focused no click would be called for,
         // and the failure set on the next line would not show.
         s.desktop->set_thread_focus(kAppThread, kOtherField);
         s.input->fail(SimInput::Step::Click, "click refused");
       },
       true,
       {"clipboard_fallback", true, true, "click_restore_failed"},
       ""},
      {"target window closed",
       kCaretTarget,
       [](Session& s) {
         // Activating the closed window cannot work, so restored_focus is false even though a
         // restore was asked for.
         s.desktop->remove_window(kApp);
         s.desktop->set_foreground(kOther);
       },
       true,
       {"clipboard_fallback", false, true, "focus_mismatch_after_restore"},
       ""},
      {"Win key still down: typed even after an application switch",
       kFieldTarget,
       [](Session& s) {
         // The switch alone would give cross_app_restored, as an earlier row shows. With the Win
         // key held, the outcome names the typing instead.
         s.desktop->set_foreground(kOther);
         s.input->hold_key(platform::kVkLWin, true);
       },
       true,
       {"direct_type", true, false, "ok_direct_type"},
       "dictated"},
      {"paste fails, typing succeeds",
       kFieldTarget,
       [](Session& s) { s.input->fail(SimInput::Step::LayoutKey, "no v"); },
       true,
       {"direct_type", true, false, "ok_direct_type"},
       "dictated"},
      {"paste and typing fail: the text is left on the clipboard",
       kFieldTarget,
       [](Session& s) {
         // Blocks both ways in: the first failure stops the paste, the second the typing that
         // follows it. Only the copy to the clipboard is left.
         s.input->fail(SimInput::Step::LayoutKey, "no v");
         s.input->fail(SimInput::Step::Text, "refused");
       },
       true,
       {"clipboard_fallback", true, true, "fallback_clipboard"},
       ""},
  };
  // A new session per row keeps clicks, failures and clipboard contents apart. The target slot
  // does not belong to the session, so it is set again for each row, also to nullopt.
  for (const Scenario& c : scenarios) {
    SCOPED_TRACE(c.name);
    Session s;
    Session::store_target(c.target);
    s.clipboard->put_text("user's text");
    // Runs after the defaults are in place, so a row can override the fixture's windows, focus and
    // environment.
    c.arrange(s);
    auto r = perform_text_insertion(s.ctx, "dictated", c.restore_focus, true);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.expected);
    // Looks only at the captured field. The row whose focus stays in the other field therefore
    // expects nothing here although its method is clipboard_paste.
    EXPECT_EQ(s.desktop->field_text(kField), c.typed);
    // The target stays for the next insertion.
    EXPECT_EQ(Session::stored_target(), c.target);
    // Only a fallback copy leaves the dictated text on the clipboard; a paste, also a failed
    // one, puts the user's back.
    EXPECT_EQ(s.clipboard->text()->text, c.expected.method == "clipboard_fallback" ? "dictated" : "user's text");
    if (!c.restore_focus) {
      const auto calls = s.desktop->take_calls();
      // The journal writes handles in decimal: 2032806 is kApp, 0x1F04A6. Without a restore the
      // application must not be activated; a click may still bring it forward.
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetForegroundWindow(2032806)"), 0);
    }
  }
}

// Whichever way the text goes, its controls do not: a reply carrying Ctrl+C, Enter or the end
// of a bracketed paste types or pastes as plain text.
TEST(PerformTextInsertion, ControlCharactersNeverReachTheTarget) {
  // Escape goes but its printable rest "[201~" stays; the CR LF pair becomes one line feed and the
  // lone CR at the end another; the bytes 03, 04, 7f and the character U+009B go.
  const std::string hostile = "ls\x1b[201~\r\nrm -rf ~\x03\x04\x7f\u009b\r";
  const std::string clean = "ls[201~\nrm -rf ~\n";
  struct Case {
    const char* name;
    std::function<void(Session&)> arrange;
    const char* method;
  };
  // One row for each way the text can leave. The restore is off, so the row with another window in
  // front ends on the clipboard.
  for (const Case& c : std::vector<Case>{
           {"pasted", [](Session&) {}, "clipboard_paste"},
           {"typed", [](Session& s) { s.input->hold_key(platform::kVkLWin, true); }, "direct_type"},
           {"left on the clipboard", [](Session& s) { s.desktop->set_foreground(kOther); }, "clipboard_fallback"},
       }) {
    SCOPED_TRACE(c.name);
    Session s;
    Session::store_target(kFieldTarget);
    c.arrange(s);
    auto r = perform_text_insertion(s.ctx, hostile, false, true);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->method, c.method);
    // The place to look depends on the method: a fallback leaves the field empty.
    if (r->method == "clipboard_fallback") {
      EXPECT_EQ(s.clipboard->text()->text, clean);
    } else {
      EXPECT_EQ(s.desktop->field_text(kField), clean);
    }
    // The length is counted after the controls are gone: 7 + 1 + 8 + 1 = 17 bytes here.
    EXPECT_EQ(s.messages().front(), "insert_start: text_len=" + std::to_string(clean.size()) +
                                        " restore_focus=false avoid_clipboard_when_win_down=true");
  }
}

// A window with the rectangle, process and thread the fixture gives kApp, so it can stand under
// that handle. holds_terminal is true for a program that holds a pseudo-terminal and nullopt for
// one that cannot be looked at.
platform::testing::SimDesktop::SimWindow terminal_window(const char* name, std::optional<bool> holds_terminal) {
  return {.class_name = name,
          .instance_name = name,
          .rect = {100, 100, 900, 700},
          .process_id = 77,
          .thread_id = kAppThread,
          .program = {holds_terminal, name}};
}

// By the class of the window in front and by its program: a terminal gets the line breaks as spaces, pasted or
// typed, and its tabs too (a shell would complete a word), while the text left on the clipboard
// keeps them; rxvt-unicode gets a key without a
// symbol before the text (it ends the keycap mode the default hotkey began there); other windows
// get the text as it is.
TEST(PerformTextInsertion, WhatTheWindowInFrontTakes) {
  // Two line feeds and a tab. In a terminal each becomes one space, so the received text also ends
  // in a space.
  const std::string text = "echo one\ntouch two\tthree\n";
  // received is what the captured field holds afterwards, empty when the text stays on the
  // clipboard; blank_key says whether the journal must show the key without a symbol.
  struct Case {
    const char* name;
    const char* instance;
    const char* window_class;
    std::function<void(Session&)> arrange;
    const char* method;
    std::string received;
    bool blank_key;
  };
  for (const Case& c : std::vector<Case>{
           {"xterm, pasted", "xterm", "XTerm", [](Session&) {}, "clipboard_paste", "echo one touch two three ", false},
           {"sakura, typed", "sakura", "Sakura", [](Session& s) { s.input->hold_key(platform::kVkLWin, true); },
            "direct_type", "echo one touch two three ", false},
           {"urxvt, pasted", "urxvt", "URxvt", [](Session&) {}, "clipboard_paste", "echo one touch two three ", true},
           {"urxvt, typed", "urxvt", "URxvt", [](Session& s) { s.input->hold_key(platform::kVkLWin, true); },
            "direct_type", "echo one touch two three ", true},
           {"an editor", "gedit", "Gedit", [](Session&) {}, "clipboard_paste", text, false},
           // A terminal no list names, known by the pseudo-terminal its program holds.
           {"an unlisted terminal, pasted", "zutty", "Zutty",
            [](Session& s) { s.desktop->add_window(kApp, terminal_window("zutty", true)); }, "clipboard_paste",
            "echo one touch two three ", false},
           // A program that cannot be looked at (another user's) may be a terminal.
           {"an unknown program, typed", "app", "App",
            [](Session& s) {
              s.desktop->add_window(kApp, terminal_window("app", std::nullopt));
              s.input->hold_key(platform::kVkLWin, true);
            },
            "direct_type", "echo one touch two three ", false},
           {"a terminal's text left on the clipboard", "xterm", "XTerm",
            [](Session& s) { s.desktop->set_foreground(kOther); }, "clipboard_fallback", "", false},
       }) {
    SCOPED_TRACE(c.name);
    Session s;
    // Gives kApp the row's class and instance name. It comes before arrange because two rows put a
    // further window description under the same handle.
    s.desktop->add_window(kApp, {.class_name = c.window_class,
                                 .instance_name = c.instance,
                                 .rect = {100, 100, 900, 700},
                                 .process_id = 77,
                                 .thread_id = kAppThread});
    Session::store_target(kFieldTarget);
    c.arrange(s);
    auto r = perform_text_insertion(s.ctx, text, false, true);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(s.desktop->field_text(kField), c.received);
    if (r->method == "clipboard_fallback") {
      EXPECT_EQ(s.clipboard->text()->text, text);
    }
    // One copy of the journal serves both searches, since the iterators compared below must come
    // from the same vector.
    const auto calls = s.desktop->take_calls();
    const auto blank = std::find(calls.begin(), calls.end(), "BlankKey");
    EXPECT_EQ(blank != calls.end(), c.blank_key);
    if (blank != calls.end()) {
      // Before the text goes.
      const auto text_sent = std::find_if(calls.begin(), calls.end(), [](const std::string& e) {
        // Finds the text whichever way it went: "Text(" is typing, the key entry is the paste.
        return e.rfind("Text(", 0) == 0 || e.rfind("Key(0x2D", 0) == 0;
      });
      EXPECT_LT(blank, text_sent);
    }
  }
}

// A paste whose window lost the focus before the chord sends none: the text is left on the
// clipboard with the focus-mismatch outcome, and nothing is typed into the other window.
TEST(PerformTextInsertion, APasteWhoseFocusMovedSendsNothing) {
  Session s;
  Session::store_target(kFieldTarget);
  s.clipboard->put_text("user's text");
  // Moves the focus in the middle of the run by hooking the 40 ms wait. The test depends on that
  // length: without a wait of exactly 40 ms the focus stays and the paste goes through.
  s.ctx.sleep = [d = s.desktop](std::chrono::milliseconds ms) {
    d->note("Sleep(" + std::to_string(ms.count()) + ")");
    if (ms == std::chrono::milliseconds(40)) d->set_foreground(kOther);
  };
  auto r = perform_text_insertion(s.ctx, "dictated", true, true);
  ASSERT_TRUE(r.ok()) << r.error();
  // restored_focus is true because the restore had succeeded before the focus moved away.
  EXPECT_EQ(*r, (InsertResult{"clipboard_fallback", true, true, "focus_mismatch_after_restore"}));
  EXPECT_EQ(s.clipboard->text()->text, "dictated");
  EXPECT_EQ(s.desktop->field_text(kField), "");
  EXPECT_EQ(s.desktop->field_text(kOtherField), "");
  const auto calls = s.desktop->take_calls();
  // The field checks above cover only the application's two fields; the journal shows that no
  // window was typed into.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& e) { return e.rfind("Text(", 0) == 0; }),
            0);
}

// Typing that found the focus in another window, or that stopped after part of the text (the
// target fell behind its deadline), ends there: the whole text goes to the clipboard, and no paste
// follows into that window (it would put the text's beginning in twice).
TEST(PerformTextInsertion, TypingThatStoppedIsNotFollowedByAPaste) {
  // Both errors come from the same failing step and are told apart by their text alone. A moved
  // focus has its own outcome, while typing cut short ends as a plain fallback.
  const struct {
    std::string_view error;
    std::string outcome;
    std::string last_line;
  } cases[] = {
      {platform::kFocusMovedText, "focus_mismatch_after_restore",
       "final_outcome: clipboard_fallback target_not_ready=focus_mismatch_after_restore"},
      {platform::kTypingCutShortText, "fallback_clipboard", "final_outcome: fallback_clipboard"},
  };
  for (const auto& c : cases) {
    // Typing is reached in two orders, first when a Win key is down and second after a failed
    // paste. Both must stop at the same place.
    for (const bool win_down : {true, false}) {
      SCOPED_TRACE(std::string(c.error) +
                   (win_down ? ", typed first (a Win key is down)" : ", after the paste failed"));
      Session s;
      Session::store_target(kFieldTarget);
      if (win_down) {
        s.input->hold_key(platform::kVkLWin, true);
      } else {
        s.clipboard->put_text("user's text");
        // Makes the paste give up before it sends a key: the user's text cannot be read, so it
        // could not be put back afterwards.
        s.clipboard->set_reads_fail(true);
      }
      s.input->fail(SimInput::Step::Text, std::string(c.error));
      auto r = perform_text_insertion(s.ctx, "dictated", true, true);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, (InsertResult{"clipboard_fallback", true, true, c.outcome}));
      EXPECT_EQ(s.clipboard->text()->text, "dictated");
      const auto calls = s.desktop->take_calls();
      // Without this check a paste tried after the stopped typing could go unnoticed, as the final
      // result would look the same.
      EXPECT_EQ(
          std::count_if(calls.begin(), calls.end(), [](const std::string& e) { return e.rfind("LayoutKey(", 0) == 0; }),
          0);
      EXPECT_EQ(s.messages().back(), c.last_line);
    }
  }
}

// A user's clipboard that cannot be saved stays as it is: the text is typed instead.
TEST(PerformTextInsertion, UnsavableClipboardGoesByTyping) {
  Session s;
  Session::store_target(kFieldTarget);
  const platform::ClipboardImage image{1, 1, {1, 2, 3, 4}, platform::ClipboardHistory::Allowed};
  s.clipboard->put_image(image);
  // Set after the image is in place. Only reading through the clipboard's interface fails; the
  // check at the end still sees what the fake holds.
  s.clipboard->set_reads_fail(true);
  auto r = perform_text_insertion(s.ctx, "dictated", true, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (InsertResult{"direct_type", true, false, "ok_direct_type"}));
  EXPECT_EQ(s.desktop->field_text(kField), "dictated");
  EXPECT_EQ(s.clipboard->image(), image);
}

// A paste the target never asked for is no insertion: the text stays on the clipboard for the
// user (and for the target's late paste), the user is told, and nothing is typed on top of it.
TEST(PerformTextInsertion, APasteTheTargetDidNotTakeEndsOnTheClipboard) {
  Session s;
  Session::store_target(kFieldTarget);
  s.clipboard->put_text("user's text");
  // The keys go out without an error but have no effect, so the paste counts as sent and is still
  // not taken. That differs from a failing key step, after which the text is typed.
  s.input->swallow_keys(true);
  auto r = perform_text_insertion(s.ctx, "dictated", true, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (InsertResult{"clipboard_fallback", true, true, "fallback_clipboard"}));
  // The user's text is not put back here, and the dictated text carries the Allowed mark, so
  // clipboard history may keep it.
  EXPECT_EQ(s.clipboard->text(), (platform::ClipboardText{"dictated", platform::ClipboardHistory::Allowed}));
  const auto calls = s.desktop->take_calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& e) { return e.rfind("Text(", 0) == 0; }),
            0);
  const auto m = s.messages();
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[m.size() - 2],
            "method_result: clipboard_paste not taken by the target -> insert_method_used=clipboard_fallback "
            "fallback_copied=true insert_outcome=fallback_clipboard");
  EXPECT_EQ(m.back(), "final_outcome: fallback_clipboard");
}

TEST(PerformTextInsertion, TraceOfARunWithoutTarget) {
  Session s;
  // The slot outlives each test, so a target left by an earlier one has to be cleared.
  Session::store_target(std::nullopt);
  // The traced length is in bytes: five letters, of which ü and ß take two bytes each in UTF-8,
  // give 7.
  ASSERT_TRUE(perform_text_insertion(s.ctx, "Grüße", true, true).ok());
  EXPECT_EQ(
      s.messages(),
      (std::vector<std::string>{
          "insert_start: text_len=7 restore_focus=true avoid_clipboard_when_win_down=true",
          "restore_mode: pointer_restore_mode=minimal",
          "insert_context: captured_target_hwnd=<none> captured_focus_hwnd=<none> captured_caret_point=None "
          "captured_cursor_point=None foreground_before_insert=0x1F04A6",
          "restore_focus_result: restored_focus=false foreground_after_restore=0x1F04A6",
          "target_check: no stored target, proceeding without target restore",
          "modifier_state: win_down=false",
          "method_result: insert_method_used=clipboard_paste fallback_copied=false insert_outcome=ok_paste_at_target",
      }));
}

TEST(PerformTextInsertion, TraceOfAMinimalModeCoordinateClick) {
  Session s;
  Session::store_target(kCaretTarget);
  s.desktop->set_thread_focus(kAppThread, kOtherField);
  s.desktop->set_click_effect(clicks(s, {{kApp, 0}, {kApp, 0}, {kApp, kField}}));
  ASSERT_TRUE(perform_text_insertion(s.ctx, "abc", true, true).ok());
  EXPECT_EQ(
      s.messages(),
      (std::vector<std::string>{
          "insert_start: text_len=3 restore_focus=true avoid_clipboard_when_win_down=true",
          "restore_mode: pointer_restore_mode=minimal",
          "insert_context: captured_target_hwnd=0x1F04A6 captured_focus_hwnd=0x2B0B14 "
          "captured_caret_point=Some((300, 388)) captured_cursor_point=Some((400, 300)) "
          "foreground_before_insert=0x1F04A6",
          "restore_focus_result: restored_focus=true foreground_after_restore=0x1F04A6",
          "target_check: switched_apps_since_capture=false mouse_restore_used=false control_ready=false "
          "control_focus_before_click=0x2B0B20 control_focus_after_click=<none> foreground_after_click=0x1F04A6 "
          "foreground_now=0x1F04A6",
          "coordinate_fallback: target_not_ready=focus_mismatch_after_restore point=(300, 388)",
          "modifier_state: win_down=false",
          "method_result: insert_method_used=clipboard_paste fallback_copied=false insert_outcome=coordinate_fallback",
      }));
}

TEST(PerformTextInsertion, TraceOfTheWholeFailureChain) {
  Session s;
  Session::store_target(kFieldTarget);
  // The right Win key; the other tests hold the left one. It puts typing first, so the order
  // checked is typing, paste, copy.
  s.input->hold_key(platform::kVkRWin, true);
  // Typing fails at its text step and the paste at creating the simulator, each with its own
  // message.
  s.input->fail(SimInput::Step::Text, "refused");
  s.input->fail(SimInput::Step::Create, "no simulator");
  auto r = perform_text_insertion(s.ctx, "abc", true, true);
  ASSERT_TRUE(r.ok());
  const auto m = s.messages();
  // Asserted and not just expected, since with fewer lines m.size() - 6 would wrap around and
  // index outside the vector. The lines are then checked from the last backwards.
  ASSERT_GE(m.size(), 6u);
  EXPECT_EQ(m.back(), "final_outcome: fallback_clipboard");
  EXPECT_EQ(m[m.size() - 2],
            "method_result: direct_type failed -> insert_method_used=clipboard_fallback fallback_copied=true "
            "insert_outcome=fallback_clipboard");
  EXPECT_EQ(m[m.size() - 3], "method_result: clipboard_paste failed");
  EXPECT_EQ(m[m.size() - 4], "method_result: direct_type failed -> trying clipboard_paste before fallback");
  EXPECT_EQ(m[m.size() - 5], "decision: win_down -> direct_type preferred");
  EXPECT_EQ(m[m.size() - 6], "modifier_state: win_down=true");
}

TEST(PerformTextInsertion, TypingAfterAFailedPasteIsTraced) {
  Session s;
  Session::store_target(kFieldTarget);
  // With no Win key down the paste comes first. Its key step fails while the text step still
  // works, so the typing that follows succeeds and its trace line says what came before.
  s.input->fail(SimInput::Step::Key, "refused");
  ASSERT_TRUE(perform_text_insertion(s.ctx, "abc", true, true).ok());
  EXPECT_EQ(s.messages().back(),
            "method_result: insert_method_used=direct_type fallback_copied=false insert_outcome=ok_direct_type (after "
            "clipboard failure)");
}

TEST(PerformTextInsertion, FailsOnlyWhenTheCopyFails) {
  Session s;
  Session::store_target(kCaretTarget);
  s.desktop->set_foreground(kOther);
  // Keeps the clipboard held for the whole run, so that the last resort, the copy, fails as well.
  // Only then does the call return an error; a failed paste or typing alone shows up in the
  // outcome.
  s.clipboard->set_busy(1000);
  auto r = perform_text_insertion(s.ctx, "abc", false, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The native clipboard is not accessible due to being held by another party.");
  // The final outcome is traced although the call returns an error.
  EXPECT_EQ(s.messages().back(), "final_outcome: clipboard_fallback target_not_ready=focus_mismatch_after_restore");

  // The second way to the copy: here the target is ready, but both typing and paste are refused.
  // The error is the clipboard's again, not that of the refused steps.
  Session t;
  Session::store_target(kFieldTarget);
  t.input->fail(SimInput::Step::Text, "refused");
  t.input->fail(SimInput::Step::Key, "refused");
  t.clipboard->set_busy(1000);
  r = perform_text_insertion(t.ctx, "abc", true, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The native clipboard is not accessible due to being held by another party.");
}

// The coordinate click goes only into the target window: a point now covered by another
// application or by this application's bar gets no click, and the text is left on the clipboard.
TEST(PerformTextInsertion, CoordinateClickOnlyIntoTheTarget) {
  // The first point lies in the other application (x from 950 to 1250), the second in the bar (x
  // from 0 to 160, y from 760 to 786). With no caret captured, the cursor point is the only one a
  // click could use.
  for (Point cursor : {Point{1000, 300}, Point{50, 770}}) {
    Session s;
    Session::store_target(InsertTarget{kApp, kField, std::nullopt, cursor});
    // With another window in front and no restore, a click is the only way left to reach the
    // target, so its absence from the journal shows that the point was turned down.
    s.desktop->set_foreground(kOther);
    auto r = perform_text_insertion(s.ctx, "abc", false, true);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (InsertResult{"clipboard_fallback", false, true, "focus_mismatch_after_restore"}));
    const auto calls = s.desktop->take_calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& e) { return e.rfind("Click(", 0) == 0; }),
              0);
  }
}

TEST(PerformTextInsertion, SameTargetServesTwoInsertions) {
  Session s;
  Session::store_target(kFieldTarget);
  ASSERT_TRUE(perform_text_insertion(s.ctx, "one ", true, true).ok());
  // The target is stored once and the user switches away between the two runs. The second run has
  // to find the application through the slot again, and its text follows the first in the same
  // field.
  s.desktop->set_foreground(kOther);
  auto r = perform_text_insertion(s.ctx, "two", true, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->insert_outcome, "cross_app_restored");
  EXPECT_EQ(s.desktop->field_text(kField), "one two");
}

// Empty text is neither refused nor skipped; it takes the same way as any other text and reports a
// paste.
TEST(PerformTextInsertion, EmptyTextGoesThroughThePaste) {
  Session s;
  Session::store_target(kFieldTarget);
  auto r = perform_text_insertion(s.ctx, "", true, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->method, "clipboard_paste");
}

// Two insertions at once take turns: each restores the user's clipboard before the other saves
// it, so neither pastes the other's text and the user's text survives both.
TEST(PerformTextInsertion, OneInsertionAtATime) {
  Session s;
  Session::store_target(kFieldTarget);
  s.clipboard->put_text("user's text");
  // The fixture's sleep returns at once. A real pause gives the other thread time to step in
  // between saving and restoring the clipboard, where a missing lock would show.
  s.ctx.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  std::thread a([&] { EXPECT_EQ(perform_text_insertion(s.ctx, "AAAA", true, true)->method, "clipboard_paste"); });
  std::thread b([&] { EXPECT_EQ(perform_text_insertion(s.ctx, "BBBB", true, true)->method, "clipboard_paste"); });
  a.join();
  b.join();
  const std::string field = s.desktop->field_text(kField);
  // Which thread goes first is open, but the two texts must not mix and neither may appear twice.
  EXPECT_TRUE(field == "AAAABBBB" || field == "BBBBAAAA") << field;
  EXPECT_EQ(s.clipboard->text()->text, "user's text");
  // Each run's lines stand together.
  const auto& lines = *s.trace_lines;
  // Both runs take the same path and write the same number of lines, so the total is even and the
  // border between them lies in the middle. The lines are read without the mutex because both
  // threads have ended.
  ASSERT_EQ(lines.size() % 2, 0u);
  // The part before ']' carries the run's number, which tells the two runs apart.
  const std::string first = lines.front().substr(0, lines.front().find(']'));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Both sides are truth values: a line has the first run's prefix exactly when it is in the
    // first half. With 14 lines, 0 to 6 must carry it and 7 to 13 must not.
    EXPECT_EQ(lines[i].substr(0, lines[i].find(']')) == first, i < lines.size() / 2) << lines[i];
  }
}

}  // namespace
}  // namespace quillorin::insertion::testing
