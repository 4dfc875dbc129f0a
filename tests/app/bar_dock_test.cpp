// The real application under Xvfb with openbox: the floating bar appears docked, centred above a
// dock window that reserves the bottom of the screen, moves when that reservation changes,
// stays above a window that is raised over it, and comes back when the desktop minimises it;
// what the bar and the settings show with and without a compositing manager.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "support/app_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillorin::testing::AppSession;
using quillorin::testing_process::Child;
using quillorin::testing_process::read_all;

using quillorin::testing::Rect;

class BarDock : public AppSession {
 protected:
  BarDock() : AppSession("bar-dock") {}

  void prepare() override { root_win_ = DefaultRootWindow(dpy_); }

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
  std::string logs() { return log_text() + app_err(); }
  bool viewable(Window w) { return quillorin::testing::viewable(dpy_, w); }

  Window find_bar() {
    for (Window w : window_list("_NET_CLIENT_LIST")) {
      if (name_of(w) == "Quillorin" && viewable(w)) return w;
    }
    return 0;
  }

  void start_app() {
    auto env = base_env();
    env["QUILLORIN_RELAY_DISABLED"] = "1";
    // With no key the start-up opens the settings, and the bar widens beside them.
    quillorin::testing_process::keys_in_force(env);
    launch(env);
  }

  Window root_win_ = 0;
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

// What the bar and the settings show of a light theme at its clearest (35 %, dark text), in one
// start: without a compositing manager the cards are solid in the theme's colour and the windows'
// corners show the desktop, never black or an earlier frame, also once a bottom panel has moved
// the bar up; a compositing manager started while the application runs shows the desktop through
// the cards, the text keeping its contrast; once it stops the cards are solid again.
class BarLook : public BarDock {
 protected:
  using Colour = std::array<int, 3>;
  static constexpr Colour kDesktop = {0x33, 0x66, 0xcc};
  static constexpr Colour kCard = {0xf2, 0xf2, 0xf2};
  // The card at 35 % over the desktop.
  static constexpr Colour kSeenThrough = {118, 151, 217};

  // The desktop's colour as the root's background and its image (_XROOTPMAP_ID), which a
  // compositing manager paints behind the windows.
  void paint_desktop() {
    const int screen = DefaultScreen(dpy_);
    Pixmap tile = XCreatePixmap(dpy_, root_win_, 8, 8, DefaultDepth(dpy_, screen));
    GC gc = XCreateGC(dpy_, tile, 0, nullptr);
    XSetForeground(dpy_, gc, (kDesktop[0] << 16) | (kDesktop[1] << 8) | kDesktop[2]);
    XFillRectangle(dpy_, tile, gc, 0, 0, 8, 8);
    XFreeGC(dpy_, gc);
    XSetWindowBackgroundPixmap(dpy_, root_win_, tile);
    XChangeProperty(dpy_, root_win_, atom("_XROOTPMAP_ID"), XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&tile), 1);
    XClearWindow(dpy_, root_win_);
    XFlush(dpy_);
  }

  std::unique_ptr<Child> start_compositor() {
    auto c =
        std::make_unique<Child>(std::vector<std::string>{"/usr/bin/xcompmgr"}, base_env(), dir_, dir_ / "xcompmgr.err");
    EXPECT_TRUE(c->started());
    EXPECT_TRUE(quillorin::testing_process::eventually([&] { return compositing(); }, 10s, c.get()))
        << "xcompmgr did not start";
    return c;
  }
  bool compositing() {
    return XGetSelectionOwner(dpy_, atom(("_NET_WM_CM_S" + std::to_string(DefaultScreen(dpy_))).c_str())) != 0;
  }

  static Colour at(const quillorin::testing::Pixels& p, int x, int y) {
    const auto* c = p.at(x, y);
    return {c[0], c[1], c[2]};
  }
  static bool near(const Colour& a, const Colour& b, int by) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(a[i] - b[i]) > by) return false;
    return true;
  }
  static std::string text(const Colour& c) {
    return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
  }
  // WCAG's contrast ratio of two colours.
  static double contrast(const Colour& a, const Colour& b) {
    const auto luminance = [](const Colour& c) {
      double l = 0;
      const double weight[3] = {0.2126, 0.7152, 0.0722};
      for (int i = 0; i < 3; ++i) {
        const double v = c[i] / 255.0;
        l += weight[i] * (v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
      }
      return l;
    };
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
  }

  // What is wrong at the corners of the window at `r`: its corner pixels not the desktop, and the
  // near-black pixels in the corner squares of `size` (the rounded corners' edges).
  std::string corner_faults(const Rect& r, int size) {
    const quillorin::testing::Pixels p = quillorin::testing::read_pixels(dpy_, r);
    if (p.rgb.empty()) return "no pixels";
    std::string out;
    for (auto [cx, cy] : {std::pair{0, 0}, {r.w - size, 0}, {0, r.h - size}, {r.w - size, r.h - size}}) {
      for (int y = cy; y < cy + size; ++y) {
        for (int x = cx; x < cx + size; ++x) {
          const Colour c = at(p, x, y);
          const bool corner = (x == 0 || x == r.w - 1) && (y == 0 || y == r.h - 1);
          if ((corner && c != kDesktop) || std::max({c[0], c[1], c[2]}) < 0x30)
            out += std::to_string(x) + "," + std::to_string(y) + "=" + text(c) + " ";
        }
      }
    }
    return out;
  }

  // The bar's window once it is the dormant 160 x 21 and painted.
  Rect dormant_bar() {
    Rect r;
    EXPECT_TRUE(eventually(
        [&] {
          const Window w = find_bar();
          if (w == 0) return false;
          r = rect_of(w);
          return r.w == 160 && r.h == 21 && corner_faults(r, 1).empty();
        },
        30s))
        << "bar at " << r << "\n"
        << logs();
    return r;
  }
  // The middle of the dormant pill (36 x 9 at the window's bottom, a pixel above it): the card.
  Colour pill_card(const Rect& r) {
    const quillorin::testing::Pixels p = quillorin::testing::read_pixels(dpy_, {r.x + r.w / 2, r.y + r.h - 6, 1, 1});
    return p.rgb.empty() ? Colour{-1, -1, -1} : at(p, 0, 0);
  }
  // The rightmost pixel in the row `y` of `r` that is not the desktop (the hovered bar's right edge).
  int right_edge(const Rect& r, int y) {
    const quillorin::testing::Pixels p = quillorin::testing::read_pixels(dpy_, {r.x, y, r.w, 1});
    for (int x = p.width - 1; x >= 0; --x)
      if (at(p, x, 0) != kDesktop) return r.x + x;
    return -1;
  }
  // The colour most pixels of `r` have.
  Colour most_common(const Rect& r) {
    const quillorin::testing::Pixels p = quillorin::testing::read_pixels(dpy_, r);
    std::map<Colour, int> n;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) ++n[at(p, x, y)];
    Colour best{-1, -1, -1};
    int most = 0;
    for (const auto& [c, k] : n)
      if (k > most) most = k, best = c;
    return best;
  }
  Colour darkest(const Rect& r) {
    const quillorin::testing::Pixels p = quillorin::testing::read_pixels(dpy_, r);
    Colour best{255, 255, 255};
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x)
        if (const Colour c = at(p, x, y); c[0] + c[1] + c[2] < best[0] + best[1] + best[2]) best = c;
    return best;
  }
};

TEST_F(BarLook, OnlyWhatThePagePaintsIsSeenWithAndWithoutACompositor) {
  paint_desktop();
  fs::create_directories(dir_ / "data" / "com.quillorin.app");
  std::ofstream(dir_ / "data" / "com.quillorin.app" / "config.json")
      << R"({"theme_color": "#f2f2f2", "font_color": "#1a1a1a", "theme_opacity": 35})";
  start_app();

  // No compositing manager: the card solid, the corners clean.
  Rect r = dormant_bar();
  Colour card;
  EXPECT_TRUE(eventually([&] { return near(card = pill_card(r), kCard, 4); }, 5s)) << "the card is " << text(card);
  std::string faults;
  EXPECT_TRUE(eventually([&] { return (faults = corner_faults(r, 8)).empty(); }, 5s)) << faults;

  // A bottom panel moves the bar up: around the pill the desktop still shows.
  make_dock(48);
  ASSERT_TRUE(eventually([&] { return rect_of(find_bar()).y == 800 - 56 - 21; }, 10s)) << logs();
  r = dormant_bar();
  EXPECT_TRUE(eventually([&] { return (faults = corner_faults(r, 8)).empty(); }, 5s)) << "above the panel: " << faults;

  // A compositing manager starts: the desktop shows through the card.
  auto compositor = start_compositor();
  EXPECT_TRUE(eventually([&] { return near(card = pill_card(r), kSeenThrough, 12); }, 10s))
      << "the card is " << text(card) << " with a compositing manager";
  EXPECT_TRUE(eventually([&] { return (faults = corner_faults(r, 8)).empty(); }, 5s)) << "composited: " << faults;

  // The settings from the gear: a card the desktop shows through, its title as readable as the
  // theme's colours make it, its corners clean.
  quillorin::testing::move_pointer(dpy_, r.x + r.w / 2, r.y + r.h - 5);
  Rect d;
  ASSERT_TRUE(eventually(
      [&] {
        // The hovered bar's gear sits at its right end, once it has widened.
        const int edge = right_edge(r, r.y + r.h - 10);
        if (edge > r.x + r.w / 2 + 40) quillorin::testing::click(dpy_, edge - 15, r.y + r.h - 10);
        for (Window w : window_list("_NET_CLIENT_LIST"))
          if (viewable(w) && (d = rect_of(w)).h > 100) return true;
        std::this_thread::sleep_for(500ms);
        return false;
      },
      20s))
      << logs();
  const auto settled = [&] {
    Rect last;
    EXPECT_TRUE(quillorin::testing_process::eventually_stable(
        [&] {
          for (Window w : window_list("_NET_CLIENT_LIST"))
            if (viewable(w) && rect_of(w).h > 100) return rect_of(w);
          return Rect{};
        },
        last, 10s, app_.get()));
    return last;
  };
  d = settled();
  const Rect title{d.x + 8, d.y + 4, d.w / 2, 24};
  EXPECT_TRUE(eventually([&] { return near(card = most_common(d), kSeenThrough, 12); }, 10s))
      << "the settings' card is " << text(card);
  EXPECT_GE(contrast(card, darkest(title)), 4.5) << "title " << text(darkest(title)) << " on " << text(card);
  EXPECT_TRUE(eventually([&] { return (faults = corner_faults(d, 8)).empty(); }, 5s)) << "settings: " << faults;
  ASSERT_TRUE(quillorin::testing::screenshot(dpy_, quillorin::testing::screenshot_dir("look") / "composited.png"));

  // It stops: solid cards again, the corners clean.
  compositor.reset();
  EXPECT_TRUE(eventually([&] { return !compositing() && near(card = most_common(d), kCard, 4); }, 10s))
      << "the settings' card is " << text(card) << " without a compositing manager";
  EXPECT_GE(contrast(card, darkest(title)), 4.5) << "title " << text(darkest(title)) << " on " << text(card);
  EXPECT_TRUE(eventually([&] { return (faults = corner_faults(d, 8)).empty(); }, 5s)) << "settings: " << faults;
  ASSERT_TRUE(quillorin::testing::screenshot(dpy_, quillorin::testing::screenshot_dir("look") / "plain.png"));
}

}  // namespace
