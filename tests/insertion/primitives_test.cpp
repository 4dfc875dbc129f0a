// The focus, pointer and typing primitives on the simulated desktop.

#include <gtest/gtest.h>

#include "fixture.h"
#include "insertion/primitives.h"

namespace quillorin::insertion::testing {
namespace {

// Each primitive is judged by two things: the state the simulated desktop ends in and the calls it
// recorded on the way, sleeps included. A test builds a Session, arranges windows, focus or
// refusals, runs a primitive and compares. take_calls hands over the list and empties it, so tests
// that arrange first drain it before the call they measure. The focus restore reads its target
// from a slot filled through Session::store_target, while the refocus by click gets its target as
// an argument.
constexpr InsertTarget kTarget{kApp, kField, std::nullopt, Point{400, 300}};

// Keeps the order of the waits, so a test can pin the delays without pinning the calls between
// them.
std::vector<std::string> sleeps(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const std::string& c : calls) {
    // rfind with position 0 can match only at the start, which makes this a prefix test:
    // "Sleep(30)" stays, "AttachThreadInput(1,20,0)" goes.
    if (c.rfind("Sleep(", 0) == 0) out.push_back(c);
  }
  return out;
}

TEST(RestoreTargetFocus, TargetAlreadyInFrontAnswersAtOnce) {
  Session s;
  Session::store_target(kTarget);
  EXPECT_TRUE(restore_target_focus(s.ctx));
  // The exact list also proves that nothing was attached, shown or waited for. Handles are
  // recorded in decimal: 2032806 is 0x1F04A6.
  EXPECT_EQ(s.desktop->take_calls(), (std::vector<std::string>{"IsWindow(2032806)", "GetForegroundWindow"}));
}

// Two ways to have no target: an empty slot, and a stored handle whose window has gone since.
TEST(RestoreTargetFocus, NothingToRestore) {
  Session s;
  Session::store_target(std::nullopt);
  EXPECT_FALSE(restore_target_focus(s.ctx));
  Session::store_target(kTarget);
  s.desktop->remove_window(kApp);
  EXPECT_FALSE(restore_target_focus(s.ctx));
  // The counter covers both calls, so neither failure may cost the caller a delay.
  EXPECT_EQ(s.waited->count(), 0);
}

TEST(RestoreTargetFocus, AttachesBringsForwardDetachesThenSettles) {
  Session s;
  Session::store_target(kTarget);
  s.desktop->set_foreground(kOther);
  s.desktop->take_calls();
  EXPECT_TRUE(restore_target_focus(s.ctx));
  EXPECT_EQ(s.desktop->foreground_window(), kApp);
  // Thread 1 joins the input of the front window's thread (30) and of the target's (20) before
  // asking for the foreground, and leaves both before the 30 ms settle. An attachment still open
  // during the sleep would change this order and fail here.
  EXPECT_EQ(s.desktop->take_calls(),
            (std::vector<std::string>{
                "IsWindow(2032806)", "GetForegroundWindow", "GetWindowThreadId(2032806)", "GetWindowThreadId(1280)",
                "AttachThreadInput(1,30,1)", "AttachThreadInput(1,20,1)", "AllowSetForegroundWindow(ASFW_ANY)",
                "ShowWindow(2032806,5)", "SetForegroundWindow(2032806)", "AttachThreadInput(1,30,0)",
                "AttachThreadInput(1,20,0)", "Sleep(30)", "GetForegroundWindow"}));
}

TEST(RestoreTargetFocus, ForegroundPolicies) {
  struct Case {
    const char* name;
    SimDesktop::ForegroundPolicy policy;
    // Kept apart from in_front because the two can disagree: in the first row the answer is true
    // while kOther stays in front.
    bool answer;
    WindowHandle in_front;
    bool detaches;
  };
  for (const Case& c : std::vector<Case>{
           {"BringWindowToTop stands in and counts even without activating",
            {false, true, false, true},
            true,
            kOther,
            true},
           {"both refused", {false, false, false, true}, false, kOther, true},
           {"attachments refused are not undone", {true, true, true, false}, true, kApp, false},
       }) {
    SCOPED_TRACE(c.name);
    Session s;
    Session::store_target(kTarget);
    s.desktop->set_foreground(kOther);
    s.desktop->set_foreground_policy(c.policy);
    s.desktop->take_calls();
    EXPECT_EQ(restore_target_focus(s.ctx), c.answer);
    EXPECT_EQ(s.desktop->foreground_window(), c.in_front);
    const auto calls = s.desktop->take_calls();
    // The detach from the target's thread stands for the pair. Where attaching was refused the
    // count must be 0, since there is nothing to undo.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "AttachThreadInput(1,20,0)"), c.detaches ? 1 : 0);
    // The settle happens exactly once in each row, even when both ways of raising the window were
    // refused.
    EXPECT_EQ(sleeps(calls), std::vector<std::string>{"Sleep(30)"});
  }
}

TEST(ThreadFocusWindow, AbsentWithoutThreadOrFocus) {
  Session s;
  EXPECT_EQ(thread_focus_window(s.ctx, kApp), kField);
  EXPECT_EQ(thread_focus_window(s.ctx, kOther), std::nullopt);  // its thread has no focus window
  // With no GUI thread information the query itself fails, which must look the same to the caller
  // as a thread without focus.
  s.desktop->set_gui_thread(kAppThread, std::nullopt);
  EXPECT_EQ(thread_focus_window(s.ctx, kApp), std::nullopt);
  s.desktop->add_window(0x77, SimDesktop::SimWindow{});
  EXPECT_EQ(thread_focus_window(s.ctx, 0x77), std::nullopt);
}

TEST(ClickAtPoint, MovesWaitsClicks) {
  Session s;
  // The negative x has to pass through unchanged, as on a monitor left of the primary one.
  ASSERT_TRUE(click_at_point(s.ctx, -5, 40).ok());
  EXPECT_EQ(s.desktop->take_calls(), (std::vector<std::string>{"Simulator.create", "MoveMouse(-5,40)", "Sleep(8)",
                                                               "Click(-5,40)", "Simulator.drop"}));
  // A refused move ends the sequence: no wait and no click follow, but the simulator is still
  // dropped.
  s.input->fail(SimInput::Step::Move, "move refused");
  auto r = click_at_point(s.ctx, 1, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "move refused");
  EXPECT_EQ(s.desktop->take_calls(),
            (std::vector<std::string>{"Simulator.create", "MoveMouse(1,2)", "Simulator.drop"}));
}

// A click effect that focuses `focus` in the application's thread and brings it in front.
std::function<void(Point)> focuses(Session& s, WindowHandle focus) {
  // The raw pointer is enough because the effect is handed to the very desktop it points at. The
  // clicked point is ignored; only the focus change matters to these rows.
  return [d = s.desktop.get(), focus](Point) {
    d->set_thread_focus(kAppThread, focus);
    d->set_foreground(kApp);
  };
}

struct RefocusCase {
  const char* name;
  InsertTarget target;
  bool mouse_restore;
  std::function<void(Session&)> arrange;
  // The values read in order: ready, click failed, refocus called for, focus before any click,
  // focus at the end, window in front. In the rows with the target in front, the third is true
  // when the focus differs or the pointer is 200 or more away.
  TargetCheck expected;
  // Counts clicks the desktop recorded, so a click that was refused counts as 0.
  int clicks;
};

TEST(RefocusTargetByClick, Table) {
  // The caret point is what allows a click without mouse restore; kTarget has none and is clicked
  // only with mouse_restore set.
  const InsertTarget with_caret{kApp, kField, Point{300, 388}, Point{400, 300}};
  const std::vector<RefocusCase> cases = {
      {"no foreground window", kTarget, true, [](Session& s) { s.desktop->set_foreground(0); }, TargetCheck{}, 0},
      {"another window in front", kTarget, true, [](Session& s) { s.desktop->set_foreground(kOther); },
       TargetCheck{false, false, false, kField, std::nullopt, kOther}, 0},
      {"focus matches, pointer 199 away on both axes", kTarget, false,
       [](Session& s) {
         // 599 - 400 and 499 - 300 are both 199, just under the limit, so the third flag stays
         // false.
         s.desktop->set_cursor(Point{599, 499});
       },
       TargetCheck{true, false, false, kField, kField, kApp}, 0},
      {"focus matches, pointer 200 away on x", kTarget, false,
       [](Session& s) {
         // 400 - 200 is 200 and reaches the limit on one axis alone. The flag turns true, yet no
         // click follows without a caret or mouse restore.
         s.desktop->set_cursor(Point{200, 300});
       },
       TargetCheck{true, false, true, kField, kField, kApp}, 0},
      {"no focus captured: ready whenever in front", InsertTarget{kApp, std::nullopt, std::nullopt, Point{400, 300}},
       false,
       [](Session& s) {
         // A focus of 0 is reported as no focus, hence the two nullopt values expected below.
         s.desktop->set_thread_focus(kAppThread, 0);
         s.desktop->set_cursor(Point{400, 900});
       },
       TargetCheck{true, false, true, std::nullopt, std::nullopt, kApp}, 0},
      {"caret click without mouse restore; any control counts", with_caret, false,
       [](Session& s) {
         s.desktop->set_thread_focus(kAppThread, kOtherField);
         // The click lands on a control other than the captured kField and still counts as ready,
         // because after a caret click any focus will do.
         s.desktop->set_click_effect(focuses(s, 0x2B0B99));
       },
       TargetCheck{true, false, true, kOtherField, 0x2B0B99, kApp}, 1},
      {"caret click leaving no focus is repeated once", with_caret, false,
       [](Session& s) {
         s.desktop->set_thread_focus(kAppThread, kOtherField);
         // The counter is shared because std::function may copy the lambda and all copies must
         // count together. The first click leaves focus 0, the second gives kField.
         auto n = std::make_shared<int>(0);
         s.desktop->set_click_effect(
             [d = s.desktop.get(), n](Point) { d->set_thread_focus(kAppThread, ++*n == 2 ? kField : 0); });
       },
       TargetCheck{true, false, true, kOtherField, kField, kApp}, 2},
      {"caret click with another window in front: retried, still not ready", with_caret, false,
       [](Session& s) {
         s.desktop->set_thread_focus(kAppThread, kOtherField);
         s.desktop->set_click_effect([d = s.desktop.get()](Point) { d->set_foreground(kOther); });
       },
       TargetCheck{false, false, true, kOtherField, kOtherField, kOther}, 2},
      {"no caret, no mouse restore: no click", kTarget, false,
       [](Session& s) { s.desktop->set_thread_focus(kAppThread, kOtherField); },
       TargetCheck{true, false, true, kOtherField, kOtherField, kApp}, 0},
      {"cursor click reaching the captured control", kTarget, true,
       [](Session& s) {
         s.desktop->set_thread_focus(kAppThread, kOtherField);
         s.desktop->set_click_effect(focuses(s, kField));
       },
       TargetCheck{true, false, true, kOtherField, kField, kApp}, 1},
      {"cursor click reaching another control is never repeated", kTarget, true,
       [](Session& s) {
         s.desktop->set_thread_focus(kAppThread, kOtherField);
         // The same effect that satisfies a caret click fails here: after a cursor click only the
         // captured control counts, and there is no second try.
         s.desktop->set_click_effect(focuses(s, 0x2B0B99));
       },
       TargetCheck{false, false, true, kOtherField, 0x2B0B99, kApp}, 1},
      {"click fails", with_caret, false,
       [](Session& s) {
         s.desktop->set_thread_focus(kAppThread, kOtherField);
         s.input->fail(SimInput::Step::Click, "click refused");
       },
       TargetCheck{false, true, true, kOtherField, kOtherField, kApp}, 0},
  };
  for (const RefocusCase& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    c.arrange(s);
    s.desktop->take_calls();
    EXPECT_EQ(refocus_target_by_click(s.ctx, c.target, c.mouse_restore), c.expected);
    const auto calls = s.desktop->take_calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& e) { return e.rfind("Click(", 0) == 0; }),
              c.clicks);
  }
}

TEST(RefocusTargetByClick, RetryWaits) {
  Session s;
  s.desktop->set_thread_focus(kAppThread, kOtherField);
  // Each click leaves the thread without focus, which forces the retry and then ends it
  // unsuccessfully.
  s.desktop->set_click_effect([d = s.desktop.get()](Point) { d->set_thread_focus(kAppThread, 0); });
  (void)refocus_target_by_click(s.ctx, InsertTarget{kApp, kField, Point{300, 388}, std::nullopt}, false);
  // The 8 ms waits lie between move and click inside click_at_point; 18 ms follow the first click
  // and 24 ms the second.
  EXPECT_EQ(sleeps(s.desktop->take_calls()),
            (std::vector<std::string>{"Sleep(8)", "Sleep(18)", "Sleep(8)", "Sleep(24)"}));
}

TEST(ReleaseHeldModifiers, KeyUpsInOrderOnlyForKeysDown) {
  Session s;
  release_held_modifiers(s.ctx);
  EXPECT_TRUE(s.desktop->take_calls().empty());
  s.input->hold_key(platform::kVkShift);
  s.input->hold_key(platform::kVkRWin);
  s.input->hold_key(platform::kVkHyper);
  s.input->hold_key(platform::kVkAltGr);
  release_held_modifiers(s.ctx);
  // The order is fixed by the function and not by the presses: Shift was pressed first but goes up
  // after the right Windows key.
  EXPECT_EQ(s.desktop->take_calls(),
            (std::vector<std::string>{"KeyUp(0x5C)", "KeyUp(0x10)", "KeyUp(0xA5)", "KeyUp(0xE8)"}));
  EXPECT_FALSE(s.input->is_key_down(platform::kVkShift));
}

TEST(TypeTextDirect, TypesIntoTheFocusedControl) {
  Session s;
  ASSERT_TRUE(type_text_direct(s.ctx, "a\nb\tc").ok());
  ASSERT_TRUE(type_text_direct(s.ctx, "").ok());
  EXPECT_EQ(s.desktop->field_text(kField), "a\nb\tc");
  // The explicit length 3 keeps the NUL in the string; built from the literal alone it would end
  // after "x".
  auto nul = type_text_direct(s.ctx, std::string("x\0y", 3));
  EXPECT_FALSE(nul.ok());
  s.input->fail(SimInput::Step::Create, "no simulator");
  auto r = type_text_direct(s.ctx, "z");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no simulator");
  // Neither failure typed anything: the "x" before the NUL is missing as well.
  EXPECT_EQ(s.desktop->field_text(kField), "a\nb\tc");
}

}  // namespace
}  // namespace quillorin::insertion::testing
