// The real application under other window managers than the test desktop's openbox (the
// launcher picks one: xfwm4 or metacity with its compositor off or on, i3 with i3bar along the
// bottom), and on two monitors (Xorg's dummy driver with two RandR outputs,
// tests/support/with_xorg_dummy.sh): one start each, checking the bar docked and drawn above the
// bottom panel, its corners showing the desktop, and the settings opened beside it by a right
// click; on two monitors each monitor's own panel margin, the bar and its dialogs following a
// click to the other monitor, the settings back after the tool that hid them was detached there
// and closed, and the bar docking on the primary monitor when its own is unplugged.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <functional>

#include "core/env.h"
#include "support/app_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillorin::testing::AppSession;
using quillorin::testing::Rect;
using quillorin::testing_process::read_all;

// The dormant pill's window as the bar asks for it; a window manager may make it taller.
constexpr int kPillWidth = 160;
constexpr int kPillHeight = 21;
constexpr int kClearance = 8;

class WindowManagers : public AppSession {
 protected:
  WindowManagers() : AppSession("wm") {}

  void SetUp() override {
    wm_ = quillorin::core::process_env().get("QUILLORIN_TEST_WM");
    if (wm_.empty()) GTEST_SKIP() << "run through ctest (tests/support/with_xvfb.sh --wm=NAME)";
    AppSession::SetUp();
  }
  void prepare() override {
    root_ = DefaultRootWindow(dpy_);
    artifacts_ = quillorin::testing::screenshot_dir("window-managers");
    paint_desktop(0x3366cc);
  }

  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  /// A dock window along the bottom of `area` that reserves `height` pixels there.
  Window make_panel(const Rect& area, int height) {
    XWindowAttributes root{};
    XGetWindowAttributes(dpy_, root_, &root);
    Window w = XCreateSimpleWindow(dpy_, root_, area.x, area.y + area.h - height, area.w, height, 0, 0, 0x202020);
    Atom dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
    XChangeProperty(dpy_, w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&dock), 1);
    const long reserved = root.height - (area.y + area.h) + height;
    long partial[12] = {0, 0, 0, reserved, 0, 0, 0, 0, 0, 0, area.x, area.x + area.w - 1};
    XChangeProperty(dpy_, w, atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(partial), 12);
    XMapWindow(dpy_, w);
    XFlush(dpy_);
    return w;
  }

  /// i3's own bar, a child of one of its frames.
  Window i3bar() {
    std::function<Window(Window, int)> find = [&](Window w, int depth) -> Window {
      XClassHint hint{nullptr, nullptr};
      bool is_bar = false;
      if (XGetClassHint(dpy_, w, &hint) != 0) {
        is_bar = hint.res_class != nullptr && std::string(hint.res_class) == "i3bar";
        XFree(hint.res_name);
        XFree(hint.res_class);
      }
      if (is_bar) return w;
      if (depth == 0) return 0;
      Window r = 0, parent = 0, *children = nullptr;
      unsigned int n = 0;
      Window found = 0;
      if (XQueryTree(dpy_, w, &r, &parent, &children, &n) != 0) {
        for (unsigned int i = 0; i < n && found == 0; ++i) found = find(children[i], depth - 1);
      }
      if (children != nullptr) XFree(children);
      return found;
    };
    return find(root_, 2);
  }

  void start_app(const std::map<std::string, std::string>& extra = {}) {
    auto env = base_env();
    env["QUILLORIN_RELAY_DISABLED"] = "1";
    quillorin::testing_process::keys_in_force(env);
    for (const auto& [k, v] : extra) env[k] = v;
    launch(env);
  }

  std::vector<Window> app_windows() {
    std::vector<Window> out;
    for (Window w : quillorin::testing::client_windows(dpy_)) {
      char* name = nullptr;
      if (XFetchName(dpy_, w, &name) != 0 && name != nullptr) {
        if (std::string(name) == "Quillorin" && quillorin::testing::viewable(dpy_, w)) out.push_back(w);
        XFree(name);
      }
    }
    return out;
  }
  // The bar: the application's window narrower than any dialog.
  Window bar() {
    for (Window w : app_windows())
      if (rect_of(w).w <= kPillWidth) return w;
    return 0;
  }
  Window settings() {
    for (Window w : app_windows())
      if (rect_of(w).h > 100) return w;
    return 0;
  }
  Rect rect_of(Window w) { return quillorin::testing::rect_of(dpy_, w); }

  std::string diagnostics() {
    std::string out = "wm " + wm_ + "; windows:";
    for (Window w : app_windows()) {
      const Rect r = rect_of(w);
      out += " " + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) + "x" +
             std::to_string(r.h) + ";";
    }
    return out + "\n" + log_text() + app_err();
  }

  void screenshot(const std::string& name) {
    (void)quillorin::testing::screenshot(dpy_, artifacts_ / (wm_ + "-" + name + ".png"));
  }

  /// The pill's rectangle: the bottom kPillHeight rows of the bar's window, which a window
  /// manager may have made taller than the bar asked.
  static Rect pill_of(const Rect& window) {
    return {window.x, window.y + window.h - kPillHeight, window.w, kPillHeight};
  }

  /// Whether the bar's window is docked centred on `monitor`, its bottom kClearance above
  /// `panel_top`, and its pill drawn there (pixels unlike the desktop's at its middle row) with
  /// the desktop at the window's four corners.
  bool docked_and_drawn(const Rect& monitor, int panel_top, Rect& got, std::string& why) {
    const Window w = bar();
    if (w == 0) {
      why = "no bar";
      return false;
    }
    got = rect_of(w);
    if (got.w != kPillWidth || got.x != monitor.x + (monitor.w - kPillWidth) / 2 ||
        got.y + got.h != panel_top - kClearance) {
      why = "not docked";
      return false;
    }
    // The desktop beside the window (a compositing manager paints its own background where no
    // root image is set).
    const quillorin::testing::Pixels p = quillorin::testing::read_pixels(dpy_, {got.x - 8, got.y, got.w + 8, got.h});
    if (p.rgb.empty()) {
      why = "no pixels";
      return false;
    }
    const auto colour = [&](int x, int y) {
      const auto* c = p.at(x + 8, y);
      return (c[0] << 16) | (c[1] << 8) | c[2];
    };
    const int desktop = colour(-8, got.h / 2);
    bool drawn = false;
    for (int y = got.h - kPillHeight; y < got.h; ++y) {
      for (int x = 0; x < got.w; ++x) drawn = drawn || colour(x, y) != desktop;
    }
    if (!drawn) {
      why = "pill not drawn";
      return false;
    }
    why.clear();
    for (auto [x, y] : {std::pair{0, 0}, {got.w - 1, 0}, {0, got.h - 1}, {got.w - 1, got.h - 1}}) {
      if (colour(x, y) != desktop) why += std::to_string(x) + "," + std::to_string(y) + " ";
    }
    if (!why.empty()) why = "corners not the desktop: " + why;
    return why.empty();
  }

  /// A right click on the pill toggles the settings; they open above the bar, clear of it.
  void settings_open_above(const Rect& pill_window, const Rect& monitor, int panel_top) {
    // The dormant pill is a short bar at the middle of the window's bottom rows.
    const Rect pill = pill_of(pill_window);
    quillorin::testing::click(dpy_, pill.x + pill.w / 2, pill.y + pill.h - 6, 3);
    Rect s;
    Rect b;
    EXPECT_TRUE(quillorin::testing_process::eventually_stable(
        [&] {
          const Window w = settings();
          return w != 0 ? rect_of(w) : Rect{};
        },
        s, 20s, app_.get(), [&](const Rect& r) { return r.h > 100; }))
        << "no settings window\n"
        << diagnostics();
    // Drawn: their card's middle is not the desktop beside them.
    const auto pixel = [&](int x, int y) {
      const quillorin::testing::Pixels p = quillorin::testing::read_pixels(dpy_, {x, y, 1, 1});
      return p.rgb.empty() ? -1 : (p.at(0, 0)[0] << 16) | (p.at(0, 0)[1] << 8) | p.at(0, 0)[2];
    };
    EXPECT_TRUE(eventually([&] { return pixel(s.x + s.w / 2, s.y + s.h / 2) != pixel(s.x - 8, s.y + s.h / 2); }, 10s))
        << "the settings at " << s << " show the desktop\n"
        << diagnostics();
    screenshot("settings");
    // Above the bar's window (the wide bar while they are open), inside the monitor, never over
    // the panel.
    for (Window w : app_windows()) {
      const Rect r = rect_of(w);
      if (r.h <= 100) b = r;
    }
    EXPECT_LE(s.y + s.h, b.y) << "settings " << s << " bar " << b << "\n" << diagnostics();
    EXPECT_GE(s.y, monitor.y) << "settings " << s;
    EXPECT_GE(s.x, monitor.x) << "settings " << s;
    EXPECT_LE(s.x + s.w, monitor.x + monitor.w) << "settings " << s;
    EXPECT_LE(b.y + b.h, panel_top) << "bar " << b;
  }

  std::string wm_;
  Window root_ = 0;
  fs::path artifacts_;
};

TEST_F(WindowManagers, TheBarDocksAboveTheBottomPanelDrawnWholeAndTheSettingsOpenAboveIt) {
  const Rect screen{0, 0, DisplayWidth(dpy_, DefaultScreen(dpy_)), DisplayHeight(dpy_, DefaultScreen(dpy_))};
  int panel_top = 0;
  if (wm_ == "i3") {
    const Window panel = i3bar();
    ASSERT_NE(panel, 0u) << "i3bar is not there";
    panel_top = rect_of(panel).y;
  } else {
    make_panel(screen, 40);
    panel_top = screen.h - 40;
  }
  ASSERT_LT(panel_top, screen.h);
  start_app();

  Rect got;
  std::string why;
  const bool docked = eventually([&] { return docked_and_drawn(screen, panel_top, got, why); }, 30s);
  screenshot("bar");
  ASSERT_TRUE(docked) << why << "; bar at " << got << ", panel top " << panel_top << "\n" << diagnostics();
  settings_open_above(got, screen, panel_top);
}

// Two monitors side by side, a panel along the bottom of the right one only.
TEST_F(WindowManagers, OnTwoMonitorsEachKeepsItsOwnMarginAndTheBarAndSettingsFollowIt) {
  if (quillorin::core::process_env().get("QUILLORIN_TEST_MONITORS") != "2") {
    GTEST_SKIP() << "run through ctest (tests/support/with_xorg_dummy.sh)";
  }
  const Rect left{0, 0, 1280, 800};
  const Rect right{1280, 0, 1280, 800};
  make_panel(right, 40);
  // The bar starts on the monitor under the pointer, with the settings and History over it.
  quillorin::testing::move_pointer(dpy_, 640, 300);
  start_app({{"QUILLORIN_OPEN_SETTINGS_AND_DIALOG", "history"}});
  const auto on = [](const Rect& m, const Rect& r) { return r.x >= m.x && r.x + r.w <= m.x + m.w; };
  const auto dialogs_on = [&](const Rect& m) {
    int n = 0;
    for (Window w : app_windows()) n += rect_of(w).h > 100 && on(m, rect_of(w)) ? 1 : 0;
    return n;
  };
  const auto wide_bar_on = [&](const Rect& m) {
    for (Window w : app_windows())
      if (rect_of(w).h <= 100 && rect_of(w).w == 260 && on(m, rect_of(w))) return true;
    return false;
  };
  // History (280 tall) shown, and the settings (taller) hidden for it: the bar has taken the
  // tool for its own.
  const auto history_only = [&] {
    bool history = false;
    for (Window w : app_windows()) {
      const Rect r = rect_of(w);
      if (r.h > 300) return false;
      history = history || (r.h > 100 && on(left, r));
    }
    return history;
  };
  ASSERT_TRUE(eventually([&] { return history_only() && wide_bar_on(left); }, 30s))
      << "History did not open beside the wide bar\n"
      << diagnostics();
  // A click on the other monitor: the bar goes there (wide, above that monitor's panel), History
  // stays where it was, and the settings it hid come back beside the bar.
  quillorin::testing::click(dpy_, 1920, 300);
  Window history = 0;
  const bool followed = eventually(
      [&] {
        history = 0;
        for (Window w : app_windows())
          if (rect_of(w).h > 100 && on(left, rect_of(w))) history = w;
        for (Window w : app_windows()) {
          const Rect r = rect_of(w);
          if (r.h <= 100 && on(right, r) && r.y + r.h == 800 - 40 - kClearance)
            return history != 0 && dialogs_on(right) == 1;
        }
        return false;
      },
      20s);
  screenshot("followed");
  ASSERT_TRUE(followed) << diagnostics();

  // History closed: the settings stay, and a right click on the bar closes them; the dormant
  // bar rests above the right monitor's panel.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = history;
  close.xclient.message_type = atom("_NET_CLOSE_WINDOW");
  close.xclient.format = 32;
  close.xclient.data.l[1] = 2;
  XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &close);
  XFlush(dpy_);
  ASSERT_TRUE(eventually([&] { return dialogs_on(left) == 0; }, 10s)) << "History did not close\n" << diagnostics();
  EXPECT_TRUE(eventually([&] { return dialogs_on(right) == 1; }, 5s)) << "the settings did not stay\n" << diagnostics();
  Rect wide;
  for (Window w : app_windows())
    if (rect_of(w).h <= 100) wide = rect_of(w);
  quillorin::testing::click(dpy_, wide.x + wide.w / 2, wide.y + wide.h - 6, 3);
  Rect got;
  std::string why;
  EXPECT_TRUE(eventually([&] { return dialogs_on(right) == 0 && docked_and_drawn(right, 800 - 40, got, why); }, 20s))
      << why << "; bar at " << got << "\n"
      << diagnostics();

  // Its monitor unplugged, the bar docks on the primary one, which has no panel.
  ASSERT_EQ(std::system("xrandr --output DUMMY1 --off && xrandr >/dev/null"), 0);
  const bool redocked = eventually([&] { return docked_and_drawn(left, 800, got, why); }, 20s);
  screenshot("unplugged");
  EXPECT_TRUE(redocked) << why << "; bar at " << got << "\n" << diagnostics();
}

}  // namespace
