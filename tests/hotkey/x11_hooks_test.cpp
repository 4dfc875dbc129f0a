// The hotkey runtime on the real X11 input hooks, under a private Xvfb display: chords, the
// capture's keyboard grab and mouse buttons pressed through XTest reach the headless app as events.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "x11_hooks_fixture.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quillorin::hotkey::testing {
namespace {

TEST_F(X11Hooks, ChordThroughXTestRaisesPressedAndReleased) {
  key(XK_Control_L, true);
  key(XK_Shift_R, true);
  key(XK_k, true);
  key(XK_k, false);
  key(XK_Shift_R, false);
  key(XK_Control_L, false);
  EXPECT_EQ(emits(2), (std::vector<std::string>{"hotkey-pressed null", "hotkey-released null"}));
  EXPECT_EQ(target_captures(), 1);

  ASSERT_TRUE(rt().register_hotkey("toggle", "keyboard", "Alt + F9").ok());
  key(XK_Alt_L, true);
  key(XK_F9, true);
  key(XK_F9, false);
  key(XK_Alt_L, false);
  EXPECT_EQ(emits(3).back(), "hotkey-toggle null");
}

TEST_F(X11Hooks, CaptureHoldsTheKeyboardUntilTheChordIsComplete) {
  EXPECT_TRUE(keyboard_free());
  rt().begin_hotkey_capture();
  ASSERT_TRUE(wait_for([&] { return !keyboard_free(); }));
  key(XK_Super_L, true);
  key(XK_Super_L, false);
  EXPECT_EQ(emits(1), std::vector<std::string>{"hotkey-keyboard-captured \"Win\""});
  EXPECT_TRUE(wait_for([&] { return keyboard_free(); }));

  rt().begin_hotkey_capture();
  ASSERT_TRUE(wait_for([&] { return !keyboard_free(); }));
  key(XK_Escape, true);
  key(XK_Escape, false);
  EXPECT_EQ(emits(2).back(), "hotkey-capture-cancelled null");
  EXPECT_TRUE(wait_for([&] { return keyboard_free(); }));
}

// With Num Lock on a keypad key is its digit, which a capture ignores; with it off the same key is
// the navigation key.
TEST_F(X11Hooks, KeypadKeysFollowNumLock) {
  rt().begin_hotkey_capture();
  key(XK_Num_Lock, true);
  key(XK_Num_Lock, false);
  key(XK_KP_1, true);
  key(XK_KP_1, false);
  // A digit taken after all would be the one emit below, instead of "End".
  EXPECT_TRUE(rt().capture_active());
  key(XK_Num_Lock, true);
  key(XK_Num_Lock, false);
  key(XK_KP_1, true);
  key(XK_KP_1, false);
  EXPECT_EQ(emits(1), std::vector<std::string>{"hotkey-keyboard-captured \"End\""});
}

// A layout without Latin letters: the letter keys are read by their position, in bindings and in
// a capture, also after the layout changed while the hooks ran.
TEST_F(X11Hooks, LetterKeysOfACyrillicLayoutAreReadByPosition) {
  ASSERT_EQ(std::system("setxkbmap ru"), 0);
  XSync(dpy_, False);
  const KeyCode k = 37 + 8;  // evdev KEY_K
  auto press = [&](KeyCode code, bool down) {
    XTestFakeKeyEvent(dpy_, code, down ? True : False, 0);
    XSync(dpy_, False);
    // Real keys come apart in time; the duplicate window is 35 ms.
    std::this_thread::sleep_for(40ms);
  };
  ASSERT_TRUE(rt().register_hotkey("toggle", "keyboard", "Ctrl + K").ok());
  key(XK_Control_L, true);
  press(k, true);
  press(k, false);
  key(XK_Control_L, false);
  EXPECT_EQ(emits(1), std::vector<std::string>{"hotkey-toggle null"});

  rt().begin_hotkey_capture();
  ASSERT_TRUE(wait_for([&] { return !keyboard_free(); }));
  key(XK_Control_L, true);
  press(k, true);
  press(k, false);
  key(XK_Control_L, false);
  EXPECT_EQ(emits(2).back(), "hotkey-keyboard-captured \"Ctrl + K\"");
  ASSERT_EQ(std::system("setxkbmap us"), 0);
}

TEST_F(X11Hooks, MouseButtonsAndClickReports) {
  ASSERT_TRUE(rt().register_hotkey("momentary", "mouse", "mouse4").ok());
  button(8, true);
  button(8, false);
  XTestFakeMotionEvent(dpy_, -1, 321, 123, 0);
  XSync(dpy_, False);
  button(1, true);
  button(1, false);
  button(4, true);  // the wheel reports nothing
  button(4, false);
  EXPECT_EQ(emits(4),
            (std::vector<std::string>{"hotkey-pressed null", "hotkey-released null",
                                      R"(mouse-clicked {"x":321,"y":123})", R"(mouse-released {"x":321,"y":123})"}));
}

}  // namespace
}  // namespace quillorin::hotkey::testing
