// A mouse button as the hotkey on the real X11 hooks, under Xvfb with openbox: X11 programs paste
// the primary selection on a middle click, so the clicks of a middle-button hotkey must reach no
// application, or every dictation would paste the user's selection into the window under the
// pointer. A GTK text view of another process lies under the pointer; the selection is this
// process's own (the X11 clipboard), which tells whether that program asked for it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "insertion/entry_process.h"
#include "platform/x11/clipboard_x11.h"

// These declare Xlib's names (None, Status): after the headers above.
#include "x11_hooks_fixture.h"

#include "platform/x11/x_connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quillorin::hotkey::testing {
namespace {

using insertion::testing::EntryProcess;

class MouseHotkey : public X11Hooks {
 protected:
  // The active window once it is one of `pid`'s (0 after the limit).
  Window active_window_of(pid_t pid) {
    Window found = 0;
    wait_for(
        [&] {
          const Atom active = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
          const Atom wm_pid = XInternAtom(dpy_, "_NET_WM_PID", False);
          const auto w = long_property(DefaultRootWindow(dpy_), active, XA_WINDOW);
          if (!w || *w == 0) return false;
          const auto p = long_property(static_cast<Window>(*w), wm_pid, XA_CARDINAL);
          if (p && static_cast<pid_t>(*p) == pid) found = static_cast<Window>(*w);
          return found != 0;
        },
        15s);
    return found;
  }
  std::optional<unsigned long> long_property(Window w, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> out;
    if (XGetWindowProperty(dpy_, w, property, 0, 1, False, type, &actual, &format, &n, &after, &data) == Success &&
        data != nullptr && n == 1 && format == 32) {
      out = *reinterpret_cast<unsigned long*>(data);
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  void middle_click_on(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, w, &a);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), a.width / 2, a.height / 2, &x, &y, &child);
    XTestFakeMotionEvent(dpy_, -1, x, y, 0);
    XTestFakeButtonEvent(dpy_, 2, True, 0);
    XTestFakeButtonEvent(dpy_, 2, False, 0);
    XSync(dpy_, False);
  }

  // Whether another client is refused a grab of the middle button on the root window: the
  // hooks hold it.
  bool middle_button_held() {
    auto probe = platform::x11::XConnection::open(display_.c_str());
    return probe->use([&](Display* d) {
      XGrabButton(d, 2, AnyModifier, DefaultRootWindow(d), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                  None);
      XSync(d, False);
      const bool refused = probe->take_error();
      if (!refused) XUngrabButton(d, 2, AnyModifier, DefaultRootWindow(d));
      XSync(d, False);
      return refused;
    });
  }
};

TEST_F(MouseHotkey, AMiddleButtonHotkeyPastesNoSelection) {
  EntryProcess entry(core::process_env().get("QUILLORIN_TEXT_ENTRY"));
  const Window window = active_window_of(entry.pid());
  ASSERT_NE(window, 0u) << "the entry window did not become active";
  auto selection = platform::x11::make_clipboard();
  using platform::ClipboardHistory;

  // Without a mouse hotkey the middle click pastes the selection: the view asks for it.
  ASSERT_TRUE(selection->set_primary_text("the user's selection", ClipboardHistory::Allowed).ok());
  middle_click_on(window);
  EXPECT_TRUE(selection->wait_for_fetch(window, 5000ms));
  EXPECT_TRUE(entry.wait_for_text("the user's selection", 5s)) << entry.text();
  entry.clear();
  ASSERT_TRUE(entry.wait_for_text("", 5s));

  ASSERT_TRUE(rt().register_hotkey("momentary", "mouse", "middle").ok());
  ASSERT_TRUE(wait_for([&] { return middle_button_held(); }));
  ASSERT_TRUE(selection->set_primary_text("the user's selection", ClipboardHistory::Allowed).ok());
  middle_click_on(window);
  EXPECT_EQ(emits(2), (std::vector<std::string>{"hotkey-pressed null", "hotkey-released null"}));
  EXPECT_FALSE(selection->wait_for_fetch(window, 1500ms)) << "the view asked for the selection";
  EXPECT_EQ(entry.text(), "");

  // Back on the keyboard, the button is the user's again.
  ASSERT_TRUE(rt().register_hotkey("momentary", "keyboard", "Ctrl + Shift").ok());
  EXPECT_TRUE(wait_for([&] { return !middle_button_held(); }));
}

}  // namespace
}  // namespace quillorin::hotkey::testing
