#pragma once
// The private X server the test runs on: tests/support/with_xvfb.sh --wm starts Xvfb on a free
// display and openbox on it, and names the display in QUILLORIN_TEST_PRIVATE_DISPLAY. Without
// that the tests skip rather than touch a real desktop. GTK is initialised once the window manager runs.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

#include "core/env.h"

namespace quillorin::testing_x11 {

class XServer {
 public:
  XServer() {
    const core::Env& env = core::process_env();
    display_ = env.get("QUILLORIN_TEST_PRIVATE_DISPLAY");
    if (display_.empty() || env.get("DISPLAY") != display_) {
      why_ = "not on a private X server (run through ctest: tests/support/with_xvfb.sh --wm)";
      return;
    }
    if (!wait_for_window_manager()) {
      why_ = "no window manager took " + display_;
      return;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
      why_ = "GTK could not open " + display_;
      return;
    }
    g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita", nullptr);
    ok_ = true;
  }

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  // GDK remembers for a while that no window manager runs, so GTK starts only once one does.
  bool wait_for_window_manager() {
    Display* dpy = XOpenDisplay(display_.c_str());
    if (dpy == nullptr) return false;
    const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    bool found = false;
    for (int i = 0; i < 1000 && !found; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, AnyPropertyType, &type, &format, &n,
                             &after, &data) == Success &&
          n == 1) {
        found = true;
      }
      if (data != nullptr) XFree(data);
      if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XCloseDisplay(dpy);
    return found;
  }

  std::string display_;
  std::string why_;
  bool ok_ = false;
};

/// The one server of the test process (GTK can be initialised once).
inline XServer& x_server() {
  static XServer server;
  return server;
}

/// Runs the GTK main loop until `done` holds or `ms` milliseconds passed; answers `done()`. The
/// bound is for failing, not for speed: the window manager of a busy machine takes its time.
template <class F>
bool pump_until(F done, int ms = 15000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    gdk_display_sync(gdk_display_get_default());
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

/// Lets the server and the window manager work through what was asked so far.
inline void pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

}  // namespace quillorin::testing_x11
