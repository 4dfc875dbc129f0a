// Key and mouse handling outside capture mode: sequences of input against the bindings, with the
// records each step sends, the duplicate window and the registration commands.

#include <string>
#include <tuple>
#include <vector>

#include "hotkey_fixture.h"

namespace quillorin::hotkey::testing {
namespace {

struct Step {
  char op;  // 'd' key down, 'u' key up, 'm' mouse message
  std::uint32_t code;
  std::vector<std::string> expect;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t data = 0;
  // The mouse hook keeps the message from the applications (a bound button's click).
  bool withheld = false;
};

struct Sequence {
  std::string name;
  std::vector<std::tuple<std::string, std::string, std::string>> register_first;
  std::vector<Step> steps;
};

const std::string kPressed = "hotkey-pressed";
const std::string kReleased = "hotkey-released";
const std::string kToggle = "hotkey-toggle";
const std::string kCancel = "hotkey-cancel";
constexpr std::uint32_t kX1 = 1u << 16;
constexpr std::uint32_t kX2 = 2u << 16;

class KeyHandling : public HotkeyFixture {};

TEST_F(KeyHandling, Sequences) {
  const std::vector<Sequence> sequences = {
      {"default Ctrl + Shift: one press, repeats and letters change nothing, either release ends it",
       {},
       {{'d', vk::kLControl, {}},
        {'d', vk::kLShift, {kPressed}},
        {'d', vk::kLShift, {}},
        {'d', 'K', {}},
        {'u', 'K', {}},
        {'u', vk::kLControl, {kReleased}},
        {'u', vk::kLShift, {}}}},
      {"right-hand keys count as the same modifiers",
       {},
       {{'d', vk::kRShift, {}}, {'d', vk::kRControl, {kPressed}}, {'u', vk::kRShift, {kReleased}}}},
      {"an extra modifier breaks the chord; releasing it engages it again",
       {},
       {{'d', vk::kLControl, {}},
        {'d', vk::kLShift, {kPressed}},
        {'d', vk::kLMenu, {kReleased}},
        {'u', vk::kLMenu, {kPressed}}}},
      {"a main key without modifiers does not fire while Shift is held",
       {{"momentary", "keyboard", "F9"}},
       {{'d', vk::kLShift, {}},
        {'d', 0x78, {}},
        {'u', 0x78, {}},
        {'u', vk::kLShift, {}},
        {'d', 0x78, {kPressed}},
        {'u', 0x78, {kReleased}}}},
      {"Escape cancels whether or not a binding is engaged, without a release",
       {},
       {{'d', vk::kEscape, {kCancel}},
        {'u', vk::kEscape, {}},
        {'d', vk::kLControl, {}},
        {'d', vk::kLShift, {kPressed}},
        {'d', vk::kEscape, {kCancel}},
        {'u', vk::kLShift, {}},
        {'u', vk::kLControl, {}}}},
      {"toggle chord: one toggle per press, nothing on release",
       {{"toggle", "keyboard", "Ctrl + K"}},
       {{'d', vk::kLControl, {}},
        {'d', 'K', {kToggle}},
        {'d', 'K', {}},
        {'u', 'K', {}},
        {'d', 'K', {kToggle}},
        {'u', vk::kLControl, {}}}},
      {"one step can end the momentary chord and engage the toggle chord",
       {{"toggle", "keyboard", "Ctrl + Alt"}},
       {{'d', vk::kLControl, {}},
        {'d', vk::kLShift, {kPressed}},
        {'d', vk::kLMenu, {kReleased}},
        {'u', vk::kLShift, {kToggle}}}},
      {"momentary Mouse 4: down presses, a key event releases, the button-up then says nothing; its clicks "
       "are withheld",
       {{"momentary", "mouse", "mouse4"}},
       {{'m', msg::kXButtonDown, {kPressed}, 0, 0, kX1, true},
        {'d', vk::kLShift, {kReleased}},
        {'m', msg::kXButtonUp, {}, 0, 0, kX1, true},
        {'u', vk::kLShift, {}},
        {'m', msg::kXButtonDown, {kPressed}, 0, 0, kX1, true},
        {'m', msg::kXButtonUp, {kReleased}, 0, 0, kX1, true},
        {'m', msg::kXButtonDown, {}, 0, 0, kX2}}},
      {"toggle on the middle button; a bound button gives no click report and reaches no application",
       {{"toggle", "mouse", "middle"}},
       {{'m', msg::kMButtonDown, {kToggle}, 0, 0, 0, true},
        {'m', msg::kMButtonUp, {}, 0, 0, 0, true},
        {'m', msg::kMButtonDown, {kToggle}, 0, 0, 0, true},
        {'d', 'A', {}},
        {'m', msg::kMButtonUp, {}, 0, 0, 0, true},
        {'m', msg::kLButtonDown, {R"(mouse-clicked {"x":0,"y":0})"}}}},
      {"click reports: left down and up, right down only; wheel, moves and free buttons say nothing",
       {},
       {{'m', msg::kLButtonDown, {R"(mouse-clicked {"x":-1280,"y":-5})"}, -1280, -5},
        {'m', msg::kLButtonUp, {R"(mouse-released {"x":12,"y":34})"}, 12, 34},
        {'m', msg::kRButtonDown, {R"(mouse-clicked {"x":1,"y":2})"}, 1, 2},
        {'m', msg::kRButtonUp, {}},
        {'m', msg::kMButtonDown, {}},
        {'m', msg::kXButtonDown, {}, 0, 0, kX2},
        {'m', msg::kMouseWheel, {}},
        {'m', msg::kMouseMove, {}},
        {'m', msg::kLButtonDblClk, {}}}},
      {"a disabled momentary hotkey never fires",
       {{"momentary", "keyboard", ""}},
       {{'d', vk::kLControl, {}}, {'d', vk::kLShift, {}}}},
  };

  for (const Sequence& seq : sequences) {
    SCOPED_TRACE(seq.name);
    make_runtime();
    for (const auto& [target, type, value] : seq.register_first)
      ASSERT_TRUE(rt().register_hotkey(target, type, value).ok());
    int presses = 0;
    for (std::size_t i = 0; i < seq.steps.size(); ++i) {
      const Step& s = seq.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (s.op == 'm') {
        EXPECT_EQ(mouse(s.code, s.x, s.y, s.data), s.withheld ? HookVerdict::Withhold : HookVerdict::Pass);
      } else {
        // Outside a capture nothing is withheld, not even Escape or the Win keys.
        EXPECT_EQ(key(static_cast<std::uint16_t>(s.code), s.op == 'd'), HookVerdict::Pass);
      }
      EXPECT_EQ(sent(), s.expect);
      for (const auto& e : s.expect) presses += (e == kPressed || e == kToggle);
    }
    // The insertion target is taken once per press or toggle.
    EXPECT_EQ(target_captures(), presses);
  }
}

TEST_F(KeyHandling, WindowsKeysAndEscapePassOutsideCapture) {
  make_runtime();
  for (std::uint16_t code : {vk::kLWin, vk::kRWin, vk::kEscape}) {
    EXPECT_EQ(down(code), HookVerdict::Pass);
    EXPECT_EQ(up(code), HookVerdict::Pass);
  }
}

// Same key, same direction: dropped under 35 ms since the previous copy (each drop renews the
// time), kept at 35 ms; another key or direction in between starts over; a clock that goes back
// counts as no time at all. Escape shows each handled key-down as a cancel.
TEST_F(KeyHandling, DuplicateWindow) {
  make_runtime();
  auto esc_down = [&] { rt().on_keyboard_hook({.message = msg::kKeyDown, .vk_code = vk::kEscape}); };
  struct Tick {
    std::chrono::milliseconds after;
    bool handled;
  };
  const std::vector<Tick> ticks = {{0ms, true}, {34ms, false}, {34ms, false}, {35ms, true}, {1ms, false}, {35ms, true}};
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    SCOPED_TRACE(i);
    advance(ticks[i].after);
    esc_down();
    EXPECT_EQ(sent().size(), ticks[i].handled ? 1u : 0u);
  }
  // The raw copy right after the hook's copy is dropped; after another key it is not.
  advance(100ms);
  rt().on_keyboard_hook({.message = msg::kKeyDown, .vk_code = vk::kEscape});
  rt().on_raw_keyboard({.vkey = vk::kEscape, .message = msg::kKeyDown});
  EXPECT_EQ(sent().size(), 1u);
  rt().on_keyboard_hook({.message = msg::kKeyDown, .vk_code = 'A'});
  esc_down();
  EXPECT_EQ(sent().size(), 1u);
  // Time going backwards.
  advance(100ms);
  esc_down();
  EXPECT_EQ(sent().size(), 1u);
  now_ -= 50ms;
  esc_down();
  EXPECT_EQ(sent().size(), 0u);
  // Counters count every key message each path saw, duplicates included; other messages none.
  rt().on_keyboard_hook({.message = msg::kMouseMove, .vk_code = 'A'});
  rt().on_raw_keyboard({.vkey = 'A', .message = 0x0102});
  EXPECT_EQ(rt().keyboard_events(), 11u);
  EXPECT_EQ(rt().raw_events(), 1u);
}

TEST_F(KeyHandling, RawInputMapsGenericModifiersToTheirSide) {
  make_runtime();
  ASSERT_TRUE(rt().register_hotkey("momentary", "keyboard", "Ctrl + Alt").ok());
  // Right Ctrl through raw input (VK_CONTROL with E0) and right Alt, then their hook copies.
  rt().on_raw_keyboard({.make_code = 0x1D, .flags = msg::kRiKeyE0, .vkey = vk::kControl, .message = msg::kKeyDown});
  rt().on_keyboard_hook({.message = msg::kKeyDown, .vk_code = vk::kRControl});
  rt().on_raw_keyboard({.make_code = 0x38, .flags = msg::kRiKeyE0, .vkey = vk::kMenu, .message = msg::kSysKeyDown});
  rt().on_keyboard_hook({.message = msg::kSysKeyDown, .vk_code = vk::kRMenu});
  EXPECT_EQ(sent(), std::vector<std::string>{kPressed});
  // Right Shift by its make code.
  rt().on_raw_keyboard({.make_code = 0x36, .vkey = vk::kShift, .message = msg::kKeyDown});
  EXPECT_EQ(rt().modifier_mask(), modifier::kCtrl | modifier::kAlt | modifier::kShift);
  EXPECT_EQ(sent(), std::vector<std::string>{kReleased});
}

TEST_F(KeyHandling, RegisterHotkeyCommands) {
  make_runtime();
  // Before anything is registered the toggle chord clashes with the initial Ctrl + Shift.
  EXPECT_EQ(rt().register_hotkey("toggle", "keyboard", "Ctrl + Shift + K").error(), std::string(kConflictText));
  EXPECT_EQ(rt().register_hotkey("push", "keyboard", "K").error(), std::string(kUnknownTargetText));
  EXPECT_EQ(rt().register_hotkey(" Toggle ", "keyboard", "Ctrl + Esc").error(), "Unsupported keyboard key: esc");
  EXPECT_TRUE(error_lines().empty());
  EXPECT_EQ(rt().get_registered_hotkey_display(), "Ctrl + Shift");

  ASSERT_TRUE(rt().register_hotkey(" MOMENTARY ", "mouse", "Middle").ok());
  EXPECT_EQ(rt().register_hotkey("toggle", "Mouse", "middle mouse").error(), std::string(kConflictText));
  ASSERT_TRUE(rt().register_hotkey("Toggle", "mouse", "mouse 5").ok());
  EXPECT_EQ(to_json(*rt().get_registered_hotkey_state("toggle")).dump(),
            R"({"enabled":true,"hotkey_type":"mouse","hotkey_value":"mouse5","hotkey_label":"Mouse 5"})");
  ASSERT_TRUE(rt().register_hotkey("momentary", "mouse", " ").ok());
  EXPECT_EQ(to_json(*rt().get_registered_hotkey_state("momentary")).dump(),
            R"({"enabled":false,"hotkey_type":"keyboard","hotkey_value":"","hotkey_label":""})");
  EXPECT_EQ(rt().get_registered_hotkey_display(), "");
  EXPECT_EQ(rt().get_registered_hotkey_state("both").error(), std::string(kUnknownTargetText));
  EXPECT_EQ(error_lines(), (std::vector<std::string>{
                               "[hotkey] target=momentary mode=1 value=middle label=Middle Mouse\n",
                               "[hotkey] target=toggle mode=1 value=mouse5 label=Mouse 5\n",
                               "[hotkey] target=momentary mode=2 value= label=\n",
                           }));
}

// A registration drops its binding's engaged state and the held modifiers without a release; a
// refused one leaves them alone.
TEST_F(KeyHandling, RegistrationClearsEngagedStateSilently) {
  make_runtime();
  down(vk::kLControl);
  down(vk::kLShift);
  EXPECT_EQ(sent(), std::vector<std::string>{kPressed});
  EXPECT_FALSE(rt().register_hotkey("momentary", "keyboard", "Ctrl + Shift + Nope").ok());
  EXPECT_TRUE(rt().momentary_binding().active.load());
  EXPECT_EQ(rt().modifier_mask(), modifier::kCtrl | modifier::kShift);

  ASSERT_TRUE(rt().register_hotkey("momentary", "keyboard", "Ctrl + Shift").ok());
  EXPECT_FALSE(rt().momentary_binding().active.load());
  EXPECT_EQ(rt().modifier_mask(), 0);
  EXPECT_TRUE(sent().empty());
  // The held flags know nothing of the keys still down: the next Shift down alone is no chord.
  down(vk::kLShift);
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace quillorin::hotkey::testing
