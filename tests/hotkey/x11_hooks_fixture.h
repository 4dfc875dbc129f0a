#pragma once
// A hotkey runtime on the real X11 input hooks under a private Xvfb display
// (tests/support/with_xvfb.sh), with XTest keys and buttons and the headless app's emits.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hotkey_fixture.h"
#include "platform/x11/input_hooks_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quillorin::hotkey::testing {

class X11Hooks : public HotkeyFixture {
 protected:
  void SetUp() override {
    HotkeyFixture::SetUp();
    const core::Env& env = core::process_env();
    display_ = env.get("QUILLORIN_TEST_PRIVATE_DISPLAY");
    if (display_.empty() || env.get("DISPLAY") != display_) {
      GTEST_SKIP() << "not on a private X server (run through ctest: tests/support/with_xvfb.sh)";
    }
    dpy_ = XOpenDisplay(display_.c_str());
    ASSERT_NE(dpy_, nullptr);
    runtime_ = std::make_unique<HotkeyRuntime>(services());
    rt().spawn_hotkey_listeners(*app_, platform::x11::make_input_hooks(display_));
    ASSERT_TRUE(wait_for([&] { return !error_lines().empty(); }));
    EXPECT_EQ(error_lines().front(), "[hotkey] hook_install keyboard=ok mouse=ok raw_input=ok\n");
  }
  void TearDown() override {
    runtime_.reset();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    HotkeyFixture::TearDown();
  }

  template <class F>
  bool wait_for(F done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    return done();
  }

  void key(KeySym sym, bool down) {
    const KeyCode code = XKeysymToKeycode(dpy_, sym);
    ASSERT_NE(code, 0) << "no keycode for keysym " << sym;
    XTestFakeKeyEvent(dpy_, code, down ? True : False, 0);
    XSync(dpy_, False);
    // Real keys come apart in time; the duplicate window is 35 ms.
    std::this_thread::sleep_for(40ms);
  }
  void button(unsigned int number, bool down) {
    XTestFakeButtonEvent(dpy_, number, down ? True : False, 0);
    XSync(dpy_, False);
    // As real buttons, apart in time (the hooks date each event as they read it).
    std::this_thread::sleep_for(40ms);
  }

  /// The emits so far as "name payload", once there are `count`.
  std::vector<std::string> emits(std::size_t count) {
    wait_for([&] { return app_->emits().size() >= count; });
    std::vector<std::string> out;
    for (const auto& e : app_->emits()) out.push_back(e.event + " " + e.payload.dump());
    return out;
  }

  // Whether another client could take the keyboard now.
  bool keyboard_free() {
    Display* other = XOpenDisplay(display_.c_str());
    const bool free =
        XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    XCloseDisplay(other);
    return free;
  }

  std::string display_;
  Display* dpy_ = nullptr;
};

}  // namespace quillorin::hotkey::testing
