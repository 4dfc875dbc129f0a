// The input-hooks suite on the X11 hooks, driven through XTest on a private Xvfb display.

#include "platform/x11/input_hooks_x11.h"

#include <chrono>
#include <string>
#include <thread>

#include "core/env.h"
#include "platform/input_hooks_contract.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quillorin::platform::testing {
namespace {

struct X11Driver {
  X11Driver() {
    const core::Env& env = core::process_env();
    name = env.get("QUILLORIN_TEST_PRIVATE_DISPLAY");
    if (!name.empty() && env.get("DISPLAY") == name) dpy = XOpenDisplay(name.c_str());
  }
  ~X11Driver() {
    if (dpy != nullptr) XCloseDisplay(dpy);
  }
  bool ready() { return dpy != nullptr; }
  std::shared_ptr<InputHooks> hooks() { return x11::make_input_hooks(name); }

  void key(std::uint16_t vk, bool down) {
    KeySym sym = 0;
    switch (vk) {
      case vk::kLControl: sym = XK_Control_L; break;
      case vk::kRWin: sym = XK_Super_R; break;
      case vk::kEscape: sym = XK_Escape; break;
      default: sym = XK_a + (vk - 'A'); break;
    }
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), down ? True : False, 0);
    XSync(dpy, False);
  }
  void button(std::uint32_t down_message, std::uint32_t mouse_data) {
    const unsigned int number = down_message == msg::kXButtonDown ? 7 + (mouse_data >> 16) : 2;
    XTestFakeButtonEvent(dpy, number, True, 0);
    XTestFakeButtonEvent(dpy, number, False, 0);
    XSync(dpy, False);
  }
  // Another client's grab fails while the hooks keep the keyboard; the wish applies on the hook
  // thread, so it gets a moment to take effect.
  bool keyboard_withheld(bool expected) {
    bool taken = !expected;
    for (int i = 0; i < 50 && taken != expected; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Display* other = XOpenDisplay(name.c_str());
      taken = XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime) !=
              GrabSuccess;
      XCloseDisplay(other);
    }
    return taken;
  }

  // A client that takes the root window's button presses (no window manager runs here) misses
  // the middle button's press while the hooks keep it: it sees the left button's press next.
  bool middle_clicks_withheld(bool expected) {
    bool withheld = !expected;
    for (int i = 0; i < 50 && withheld != expected; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Display* other = XOpenDisplay(name.c_str());
      XSelectInput(other, DefaultRootWindow(other), ButtonPressMask);
      XSync(other, False);
      for (unsigned int number : {2u, 1u}) {
        XTestFakeButtonEvent(dpy, number, True, 0);
        XTestFakeButtonEvent(dpy, number, False, 0);
      }
      XSync(dpy, False);
      withheld = true;
      for (;;) {
        XEvent e;
        XNextEvent(other, &e);
        if (e.type != ButtonPress) continue;
        if (e.xbutton.button == 2) withheld = false;
        if (e.xbutton.button == 1) break;
      }
      XCloseDisplay(other);
    }
    return withheld;
  }

  std::string name;
  Display* dpy = nullptr;
};

using Drivers = ::testing::Types<X11Driver>;
INSTANTIATE_TYPED_TEST_SUITE_P(X11, InputHooksContract, Drivers);

}  // namespace
}  // namespace quillorin::platform::testing
