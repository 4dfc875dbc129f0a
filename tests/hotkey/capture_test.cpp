// Capture mode: sequences of input during a capture with the records sent and the keyboard hook's
// verdicts, the time-out on a fake clock, the debug lines and the log lines.

#include <string>
#include <vector>

#include "hotkey_fixture.h"

namespace quillorin::hotkey::testing {
namespace {

constexpr HookVerdict P = HookVerdict::Pass;
constexpr HookVerdict W = HookVerdict::Withhold;

// One input and what it must cause at once. The defaults describe an event that passes through and
// sends nothing, so a row spells out only what differs.
struct Step {
  char op;  // 'b' begin capture, 'd' key down, 'u' key up, 'm' mouse message
  std::uint32_t code = 0;
  // Read for key steps only. Mouse steps are always checked against Pass, and beginning a capture
  // has no verdict.
  HookVerdict verdict = P;
  std::vector<std::string> expect = {};
};

// Steps are fed in order to one runtime, and the last field tells whether the capture must still
// be open when they run out.
struct Sequence {
  std::string name;
  std::vector<Step> steps;
  bool capturing_after;
};

const std::string kCancelled = "hotkey-capture-cancelled";
// Mirrors the text that sent() builds: the record name, a space, then the payload as JSON, which
// is why the label stands in quotes.
std::string keyboard(const std::string& label) { return "hotkey-keyboard-captured \"" + label + "\""; }
std::string mouse_captured(const std::string& button) { return "hotkey-mouse-captured \"" + button + "\""; }

class Capture : public HotkeyFixture {};

TEST_F(Capture, Sequences) {
  // A labelled main key completes a capture on its key-down, while modifiers wait for the first
  // release and then report all those seen. Win is the one modifier withheld. Its key-up is
  // withheld too if the same capture is still open and saw the key-down: Win alone gives Withhold
  // twice, but in Win + Space the capture has ended at Space, so the Win key-up passes. Beginning
  // again forgets an earlier withheld Win.
  const std::vector<Sequence> sequences = {
      {"a main key completes the chord on its key-down, which reaches the application",
       {{'b'}, {'d', vk::kLControl}, {'d', 'K', P, {keyboard("Ctrl + K")}}, {'u', 'K'}, {'u', vk::kLControl}},
       false},
      {"two modifiers complete at the first release",
       {{'b'}, {'d', vk::kLControl}, {'d', vk::kLShift}, {'u', vk::kLShift, P, {keyboard("Ctrl + Shift")}}},
       false},
      {"a lone modifier completes when it is released",
       {{'b'}, {'d', vk::kRControl}, {'u', vk::kRControl, P, {keyboard("Ctrl")}}},
       false},
      {"left and right Ctrl share one flag: the first release completes",
       {{'b'},
        {'d', vk::kLControl},
        {'d', vk::kRControl},
        {'u', vk::kLControl, P, {keyboard("Ctrl")}},
        {'u', vk::kRControl}},
       false},
      {"Win alone is withheld down and up",
       {{'b'}, {'d', vk::kLWin, W}, {'u', vk::kLWin, W, {keyboard("Win")}}},
       false},
      {"Win + Space: the Win key-down is withheld, Space and the later Win key-up are not",
       {{'b'},
        {'d', vk::kRWin, W},
        {'d', vk::kSpace, P, {keyboard("Win + Space")}},
        {'u', vk::kRWin, P},
        {'u', vk::kSpace, P}},
       false},
      {"Escape cancels and cannot be captured; its key-up goes through",
       {{'b'}, {'d', vk::kLControl}, {'d', vk::kEscape, W, {kCancelled}}, {'u', vk::kEscape, P}, {'u', vk::kLControl}},
       false},
      {"keys without a label are ignored and the capture goes on",
       {{'b'}, {'d', vk::kInsert}, {'u', vk::kInsert}, {'d', vk::kNumpad0}, {'u', vk::kNumpad0}},
       true},
      {"a Win key held before the capture: its key-up is not withheld and completes nothing",
       {{'d', vk::kLWin}, {'b'}, {'u', vk::kLWin, P}, {'d', 'Q', P, {keyboard("Q")}}},
       false},
      {"a Win key-down withheld by an earlier capture does not make a later capture withhold its key-up",
       {{'b'}, {'d', vk::kLWin, W}, {'b'}, {'u', vk::kLWin, P}},
       true},
      {"the middle button is captured without the modifiers held",
       {{'b'}, {'d', vk::kLControl}, {'m', msg::kMButtonDown, P, {mouse_captured("middle")}}, {'m', msg::kMButtonUp}},
       false},
      {"extra buttons", {{'b'}, {'m', msg::kXButtonDown, P, {mouse_captured("mouse5")}}}, false},
      {"clicks, wheel and button releases do nothing during a capture",
       {{'b'},
        {'m', msg::kLButtonDown},
        {'m', msg::kLButtonUp},
        {'m', msg::kRButtonDown},
        {'m', msg::kMouseWheel},
        {'m', msg::kMButtonUp}},
       true},
      {"no hotkey fires during a capture, and the chord after it starts from nothing held",
       {{'b'}, {'d', vk::kLControl}, {'d', vk::kLShift}, {'d', 'A', P, {keyboard("Ctrl + Shift + A")}}, {'u', 'A'}},
       false},
  };
  for (const Sequence& seq : sequences) {
    SCOPED_TRACE(seq.name);
    // A new runtime and channel for each sequence keep held keys and unread records from leaking
    // into the next one.
    make_runtime();
    for (std::size_t i = 0; i < seq.steps.size(); ++i) {
      const Step& s = seq.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (s.op == 'b') {
        rt().begin_hotkey_capture();
      } else if (s.op == 'm') {
        // Mouse messages for the extra buttons carry the button number in the high 16 bits of the
        // data, so 2 shifted by 16 is the second extra button, reported as mouse5.
        std::uint32_t data = s.code == msg::kXButtonDown ? (2u << 16) : 0;
        EXPECT_EQ(mouse(s.code, 5, 5, data), HookVerdict::Pass);
      } else {
        EXPECT_EQ(key(static_cast<std::uint16_t>(s.code), s.op == 'd'), s.verdict);
      }
      // sent() empties the channel, so each step answers for its own records and a stray one fails
      // at the step that caused it.
      EXPECT_EQ(sent(), s.expect);
    }
    EXPECT_EQ(rt().capture_active(), seq.capturing_after);
    // Holds for the whole sequence, including the keys that arrive after the capture has
    // completed.
    EXPECT_EQ(target_captures(), 0);
  }
}

// Begin and cancel both clear engaged hotkeys and held modifiers without sending a record, so
// nothing downstream hears of a release.
TEST_F(Capture, BeginAndCancelDropEngagedHotkeysSilently) {
  make_runtime();
  // In a new runtime Ctrl + Shift is already bound, so these two keys engage a hotkey that the
  // capture then has to drop.
  down(vk::kLControl);
  down(vk::kLShift);
  EXPECT_EQ(sent(), std::vector<std::string>{"hotkey-pressed"});
  rt().begin_hotkey_capture();
  EXPECT_FALSE(rt().momentary_binding().active.load());
  EXPECT_EQ(rt().modifier_mask(), 0);
  // Begun again: the seen modifiers start empty, so Shift alone is what the release completes.
  down(vk::kLControl);
  rt().begin_hotkey_capture();
  down(vk::kLShift);
  up(vk::kLShift);
  // The list covers everything since the press above. One entry therefore proves that neither
  // begin sent anything when it dropped the engaged hotkey or the half-made chord.
  EXPECT_EQ(sent(), std::vector<std::string>{keyboard("Shift")});

  // Cancel without a capture still clears the engaged state, and never sends anything.
  down(vk::kLControl);
  down(vk::kLShift);
  EXPECT_EQ(sent(), std::vector<std::string>{"hotkey-pressed"});
  rt().cancel_hotkey_capture();
  EXPECT_FALSE(rt().momentary_binding().active.load());
  rt().begin_hotkey_capture();
  rt().cancel_hotkey_capture();
  EXPECT_FALSE(rt().capture_active());
  // An explicit cancel stays silent even with a capture open, unlike Escape and the time-out,
  // which send the cancelled record.
  EXPECT_TRUE(sent().empty());
}

// The watchdog wakes every 200 ms: a capture left alone ends after more than 10 s (10 s exactly
// is not yet a time-out), with a capture_waiting line every 10th wake.
TEST_F(Capture, TimeOutOnTheWatchdog) {
  make_runtime();
  // The wake count belongs to the caller and is passed by reference, so the test can watch it
  // return to 0 whenever no capture is open.
  unsigned wakes = 0;
  rt().watchdog_wake(wakes);
  EXPECT_EQ(wakes, 0u);
  rt().begin_hotkey_capture();
  down(vk::kInsert);  // 40 ms pass, and one key event is counted
  // 49 wakes of 200 ms are 9,800 ms, on top of the 40 ms that the key press took.
  for (int i = 0; i < 49; ++i) {
    advance(200ms);
    rt().watchdog_wake(wakes);
  }
  // 9,840 ms since the start.
  EXPECT_TRUE(rt().capture_active());
  advance(160ms);  // exactly 10 s
  rt().watchdog_wake(wakes);
  EXPECT_TRUE(rt().capture_active());
  EXPECT_TRUE(sent().empty());
  // One more millisecond makes 10,001 ms, the first wake past the limit.
  advance(1ms);
  rt().watchdog_wake(wakes);
  EXPECT_FALSE(rt().capture_active());
  EXPECT_EQ(sent(), std::vector<std::string>{kCancelled});
  rt().watchdog_wake(wakes);
  EXPECT_EQ(wakes, 0u);
  const std::string waiting = "capture_waiting keyboard_events=1 raw_events=1";
  // Wakes 10, 20, 30, 40 and 50 each log a waiting line, the last of them at exactly 10 s. Wake 51
  // ends the capture and adds no line of its own. Insert was fed through the hook and the raw
  // path, hence one event of each kind.
  EXPECT_EQ(log_messages(),
            (std::vector<std::string>{"capture_begin keyboard_events=0", waiting, waiting, waiting, waiting, waiting}));
}

TEST_F(Capture, DebugLinesFollowTheVariableReadOnce) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  // Only the text 1 turns the lines on, after surrounding blanks are trimmed; "01" and "true" do
  // not.
  const std::vector<Case> cases = {{" 1 ", true},  {"1", true},   {"true", false},
                                   {"yes", false}, {"01", false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value)
      env_.set(kCaptureDebugVar, *c.value);
    else
      env_.unset(kCaptureDebugVar);
    // The variable has to be in place before the runtime is built and the first capture begins.
    make_runtime();
    rt().begin_hotkey_capture();
    // Flips the setting to its opposite, so a second read would either silence an enabled case or
    // make a disabled one talk.
    env_.set(kCaptureDebugVar, c.enabled ? "0" : "1");  // later changes have no effect
    down(vk::kLControl);
    down('K');
    rt().begin_hotkey_capture();
    EXPECT_EQ(mouse(msg::kMButtonDown), HookVerdict::Pass);
    rt().cancel_hotkey_capture();
    // Each key passes through both keyboard paths but gives one line. 162 is the left Ctrl key and
    // 75 is 'K'. The middle button has already ended the second capture, so the last line shows
    // that a cancel is reported even when no capture is open.
    const std::vector<std::string> all = {
        "[hotkey-capture] begin_hotkey_capture entered\n",
        "[hotkey-capture] keyboard event observed vk=162 down=true up=false\n",
        "[hotkey-capture] keyboard event observed vk=75 down=true up=false\n",
        "[hotkey-capture] keyboard capture finalized: Ctrl + K\n",
        "[hotkey-capture] begin_hotkey_capture entered\n",
        "[hotkey-capture] mouse event observed while capture active\n",
        "[hotkey-capture] mouse capture finalized\n",
        "[hotkey-capture] capture cancelled: explicit\n",
    };
    EXPECT_EQ(error_lines(), c.enabled ? all : std::vector<std::string>{});
  }
}

// Capture mode withholds the keyboard where the system can only withhold it whole.
TEST_F(Capture, KeyboardWithheldWhileCapturing) {
  auto hooks = std::make_shared<platform::testing::ScriptedInputHooks>();
  // Built without make_runtime() because this test needs listeners running on scripted hooks
  // instead of direct calls into the runtime.
  runtime_ = std::make_unique<HotkeyRuntime>(services());
  rt().spawn_hotkey_listeners(*app_, hooks);
  rt().begin_hotkey_capture();
  hooks->press(vk::kLWin);
  hooks->release(vk::kLWin);
  // The key events must be handled before the next begin. If it overtook the Win release, that
  // release would meet a new capture and the journal and verdicts would differ.
  ASSERT_TRUE(hooks->wait_idle());
  rt().begin_hotkey_capture();
  rt().cancel_hotkey_capture();
  // Each begin turns withholding on. The first is undone by the Win release that completes the
  // capture, the second by the cancel.
  EXPECT_EQ(hooks->withheld_journal(), (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(hooks->keyboard_verdicts(), (std::vector<HookVerdict>{W, W}));
}

}  // namespace
}  // namespace quillorin::hotkey::testing
