// The real application under Xvfb with openbox: the floating bar appears docked, centred above a
// dock window that reserves the bottom of the screen, moves when that reservation changes,
// stays above a window that is raised over it, and comes back when the desktop minimises it;
// around the pill the desktop shows through, with and without a compositing manager.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <functional>

#include "app/child_process.h"
#include "core/env.h"
#include "support/x11_desktop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillorin::testing_process::Child;
using quillorin::testing_process::read_all;

using quillorin::testing::Rect;

class BarDock : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& env = quillorin::core::process_env();
    display_name_ = env.get("QUILLORIN_TEST_PRIVATE_DISPLAY");
    if (display_name_.empty()) GTEST_SKIP() << "run through ctest (tests/support/with_xvfb.sh --wm)";
    dpy_ = XOpenDisplay(display_name_.c_str());
    ASSERT_NE(dpy_, nullptr);
    root_win_ = DefaultRootWindow(dpy_);
    exe_ = fs::path(env.get("QUILLORIN_BINARY_DIR")) / "src" / "app" / "quillorin";
    dir_ = fs::temp_directory_path() / ("q-bar-dock-" + std::to_string(::getpid()));
    quillorin::testing_process::make_user_dirs(dir_);
  }

  void TearDown() override {
    app_.reset();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    quillorin::testing_process::remove_tree(dir_);
  }

  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  /// A dock window along the bottom edge that reserves `height` pixels.
  Window make_dock(int height) {
    Window w = XCreateSimpleWindow(dpy_, root_win_, 0, 800 - height, 1280, height, 0, 0, 0x202020);
    Atom dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
    XChangeProperty(dpy_, w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&dock), 1);
    reserve(w, height);
    XMapWindow(dpy_, w);
    XFlush(dpy_);
    return w;
  }

  void reserve(Window w, int height) {
    long strut[4] = {0, 0, 0, height};
    long partial[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, 1279};
    XChangeProperty(dpy_, w, atom("_NET_WM_STRUT"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(strut), 4);
    XChangeProperty(dpy_, w, atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(partial), 12);
    XMoveResizeWindow(dpy_, w, 0, 800 - height, 1280, height);
    XFlush(dpy_);
  }

  std::vector<Window> window_list(const char* property) {
    return quillorin::testing::root_windows_property(dpy_, property);
  }

  std::string name_of(Window w) {
    char* name = nullptr;
    std::string out;
    if (XFetchName(dpy_, w, &name) && name != nullptr) out = name;
    if (name != nullptr) XFree(name);
    return out;
  }

  Rect rect_of(Window w) { return quillorin::testing::rect_of(dpy_, w); }
  std::string logs() {
    return read_all(dir_ / "data" / "com.quillorin.app" / "activity_logs.txt") + read_all(dir_ / "app.err");
  }
  bool viewable(Window w) { return quillorin::testing::viewable(dpy_, w); }

  bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
    return quillorin::testing_process::eventually(ok, limit, app_.get());
  }

  Window find_bar() {
    for (Window w : window_list("_NET_CLIENT_LIST")) {
      if (name_of(w) == "Quillorin" && viewable(w)) return w;
    }
    return 0;
  }

  void start_app() {
    auto env = quillorin::testing_process::user_env(dir_, display_name_);
    env["QUILLORIN_RELAY_DISABLED"] = "1";
    // With no key the start-up opens the settings, and the bar widens beside them.
    quillorin::testing_process::keys_in_force(env);
    app_ = std::make_unique<Child>(std::vector<std::string>{exe_.string()}, env, dir_, dir_ / "app.err");
    ASSERT_TRUE(app_->started());
  }

  std::string display_name_;
  Display* dpy_ = nullptr;
  Window root_win_ = 0;
  fs::path exe_;
  fs::path dir_;
  std::unique_ptr<Child> app_;
};

TEST_F(BarDock, DocksAboveTheReservedBottomFollowsItAndStaysOnTop) {
  Window dock = make_dock(48);
  start_app();

  // Centred on the 1280 px screen; its bottom 48 + 8 px above the screen's bottom edge.
  Window bar = 0;
  Rect r;
  ASSERT_TRUE(eventually(
      [&] {
        bar = find_bar();
        if (bar == 0) return false;
        r = rect_of(bar);
        return r.w == 160 && r.h == 21 && r.x == 560 && r.y == 800 - 56 - 21;
      },
      30s))
      << "bar at " << r << "\n"
      << logs();

  // A taller panel: the margin poll notices within a few of its 350 ms rounds.
  reserve(dock, 100);
  EXPECT_TRUE(eventually(
      [&] {
        r = rect_of(bar);
        return r.y == 800 - 108 - 21;
      },
      10s))
      << "bar at " << r << "\n"
      << logs();

  // Another window raised over the bar leaves the bar above it.
  Window other = XCreateSimpleWindow(dpy_, root_win_, 400, 600, 500, 200, 0, 0, 0x808080);
  XMapRaised(dpy_, other);
  XFlush(dpy_);
  EXPECT_TRUE(eventually(
      [&] {
        auto stack = window_list("_NET_CLIENT_LIST_STACKING");
        auto at = [&](Window w) { return std::find(stack.begin(), stack.end(), w) - stack.begin(); };
        return at(other) < static_cast<long>(stack.size()) && at(bar) > at(other);
      },
      10s));
  XDestroyWindow(dpy_, other);
  XDestroyWindow(dpy_, dock);
  XFlush(dpy_);

  // Minimised by the desktop, the bar is back within a few rounds of its 250 ms guard: the
  // page learns of the minimising from the backend's announcement, without asking.
  ASSERT_TRUE(XIconifyWindow(dpy_, bar, DefaultScreen(dpy_)));
  XFlush(dpy_);
  EXPECT_TRUE(eventually([&] { return !viewable(bar); }, 5s)) << "the window manager did not minimise the bar";
  EXPECT_TRUE(eventually([&] { return viewable(bar); }, 5s)) << "the bar stayed minimised";
}

// The dormant pill is drawn with rounded ends inside its 160 x 21 window: the window's corners
// must show the desktop, never black or an earlier frame.
class BarLook : public BarDock, public ::testing::WithParamInterface<bool> {};

TEST_P(BarLook, OnlyWhatThePagePaintsIsSeen) {
  const bool composited = GetParam();
  XSetWindowBackground(dpy_, root_win_, 0x3366cc);
  XClearWindow(dpy_, root_win_);
  XFlush(dpy_);
  std::unique_ptr<Child> compositor;
  if (composited) {
    compositor =
        std::make_unique<Child>(std::vector<std::string>{"/usr/bin/xcompmgr"},
                                quillorin::testing_process::user_env(dir_, display_name_), dir_, dir_ / "xcompmgr.err");
    ASSERT_TRUE(compositor->started());
    Atom cm = atom(("_NET_WM_CM_S" + std::to_string(DefaultScreen(dpy_))).c_str());
    ASSERT_TRUE(quillorin::testing_process::eventually([&] { return XGetSelectionOwner(dpy_, cm) != 0; }, 10s,
                                                       compositor.get()))
        << "xcompmgr did not start";
  }
  start_app();

  Window bar = 0;
  Rect r;
  unsigned long desktop = 0;
  // The screen's pixels over the bar's window and beside it (the desktop: a compositing manager
  // paints its own background where no root image is set).
  auto painted = [&](std::string* corners) {
    XImage* img = XGetImage(dpy_, root_win_, r.x - 8, r.y, r.w + 8, r.h, AllPlanes, ZPixmap);
    if (img == nullptr) return false;
    auto at = [&](int x, int y) { return XGetPixel(img, x + 8, y) & 0xffffff; };
    desktop = XGetPixel(img, 0, r.h / 2) & 0xffffff;
    bool any = false;
    for (int y = 0; y < r.h; ++y) {
      for (int x = 0; x < r.w; ++x) any = any || at(x, y) != desktop;
    }
    if (corners != nullptr) {
      corners->clear();
      for (auto [x, y] : {std::pair{0, 0}, {r.w - 1, 0}, {0, r.h - 1}, {r.w - 1, r.h - 1}}) {
        if (at(x, y) != desktop)
          *corners += std::to_string(x) + "," + std::to_string(y) + "=" + std::to_string(at(x, y)) + " ";
      }
    }
    XDestroyImage(img);
    return any;
  };
  ASSERT_TRUE(eventually(
      [&] {
        bar = find_bar();
        if (bar == 0) return false;
        r = rect_of(bar);
        return r.w == 160 && r.h == 21 && painted(nullptr);
      },
      30s))
      << "bar " << bar << " at " << r << " desktop " << desktop << "\n"
      << logs();
  std::string corners;
  EXPECT_TRUE(eventually(
      [&] {
        r = rect_of(bar);
        return painted(&corners) && corners.empty();
      },
      5s))
      << "corners not the desktop's colour " << desktop << ": " << corners;
}

INSTANTIATE_TEST_SUITE_P(Compositor, BarLook, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Composited" : "Plain"; });

}  // namespace
