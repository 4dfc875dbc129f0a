// The real application at GDK_SCALE=2 under Xvfb (2560 x 1600) with openbox, in one start: the
// dormant bar docked at twice the distances, its window shaped to the pill it draws; the gear of
// the hovered bar opens the settings beside the bar; the settings and the wide bar drawn whole,
// their shapes as large as what they show. Screenshots go to test-artifacts/scale.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <array>
#include <sstream>

#include "support/app_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillorin::testing::AppSession;
using quillorin::testing::Pixels;
using quillorin::testing::Rect;
using quillorin::testing_process::read_all;
using Colour = std::array<int, 3>;

constexpr Colour kDesktop = {0x33, 0x66, 0xcc};
// The default theme's card, solid without a compositing manager.
constexpr Colour kCard = {64, 64, 64};
constexpr int kScale = 2;

class Scale : public AppSession {
 protected:
  Scale() : AppSession("scale") {}

  void prepare() override {
    paint_desktop((kDesktop[0] << 16) | (kDesktop[1] << 8) | kDesktop[2]);
    artifacts_ = quillorin::testing::screenshot_dir("scale");
  }

  std::string logs() { return log_text() + app_err(); }

  // The bar (at most 42 px tall) and the dialogs among the windows on the screen.
  Window bar() {
    for (Window w : x_->clients())
      if (x_->viewable(w) && x_->rect_of(w).h <= 21 * kScale) return w;
    return 0;
  }
  Window dialog() {
    for (Window w : x_->clients())
      if (x_->viewable(w) && x_->rect_of(w).h > 100) return w;
    return 0;
  }
  // `w`'s place once it has kept it for a moment.
  Rect settled(Window w) {
    Rect r;
    EXPECT_TRUE(quillorin::testing_process::eventually_stable([&] { return x_->rect_of(w); }, r, 10s, app_.get()))
        << logs();
    return r;
  }

  // The bounding shape's extents of `w`, window-relative.
  Rect shape_of(Window w) {
    Bool bounding = False, clip = False;
    int bx = 0, by = 0, cx = 0, cy = 0;
    unsigned bw = 0, bh = 0, cw = 0, ch = 0;
    if (!XShapeQueryExtents(x_->display(), w, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch)) return {};
    if (!bounding) return {0, 0, x_->rect_of(w).w, x_->rect_of(w).h};
    return {bx, by, static_cast<int>(bw), static_cast<int>(bh)};
  }
  // The bounding box of the pixels of `r` that are not the desktop, relative to `r`.
  Rect painted(const Rect& r) {
    const Pixels p = x_->pixels(r);
    int x0 = p.width, y0 = p.height, x1 = -1, y1 = -1;
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < p.width; ++x) {
        const auto* c = p.at(x, y);
        if (Colour{c[0], c[1], c[2]} == kDesktop) continue;
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
    }
    return x1 < 0 ? Rect{} : Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
  }
  Colour colour_at(int x, int y) {
    const Pixels p = x_->pixels({x, y, 1, 1});
    return p.rgb.empty() ? Colour{-1, -1, -1} : Colour{p.at(0, 0)[0], p.at(0, 0)[1], p.at(0, 0)[2]};
  }
  static std::string to_text(const Rect& r) {
    std::ostringstream o;
    o << r;
    return o.str();
  }
  static bool near(const Colour& a, const Colour& b, int by) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(a[i] - b[i]) > by) return false;
    return true;
  }
  // Within `by` pixels of each other, side by side.
  static bool close_to(const Rect& a, const Rect& b, int by) {
    return std::abs(a.x - b.x) <= by && std::abs(a.y - b.y) <= by && std::abs(a.w - b.w) <= by &&
           std::abs(a.h - b.h) <= by;
  }

  fs::path artifacts_;
};

TEST_F(Scale, TheBarAndItsSettingsAreWholeAtScaleTwo) {
  auto env = base_env();
  env["QUILLORIN_RELAY_DISABLED"] = "1";
  env["GDK_SCALE"] = std::to_string(kScale);
  quillorin::testing_process::keys_in_force(env);
  ASSERT_NO_FATAL_FAILURE(launch(env));

  // The dormant bar: 160 x 21 logical pixels, centred 8 above the screen's bottom.
  Window b = 0;
  ASSERT_TRUE(eventually([&] { return (b = bar()) != 0; }, 30s)) << logs();
  Rect br;
  ASSERT_TRUE(eventually(
      [&] {
        br = x_->rect_of(b);
        return br.w == 160 * kScale && br.h == 21 * kScale;
      },
      30s))
      << "bar at " << br << "\n"
      << logs();
  br = settled(b);
  EXPECT_EQ(br, (Rect{(2560 - 160 * kScale) / 2, 1600 - (8 + 21) * kScale, 160 * kScale, 21 * kScale}));
  // Its 36 x 9 pill drawn at the window's bottom (1 above it), the window shaped to it.
  const Rect pill{(160 - 36) / 2 * kScale, (21 - 1 - 9) * kScale, 36 * kScale, 9 * kScale};
  Rect shape, seen;
  EXPECT_TRUE(eventually([&] { return close_to(shape = shape_of(b), pill, 2); }, 10s)) << "bar shape " << shape;
  EXPECT_TRUE(eventually([&] { return close_to(seen = painted(br), pill, 2); }, 10s)) << "bar drawn at " << seen;
  EXPECT_TRUE(near(colour_at(br.x + br.w / 2, br.y + pill.y + pill.h / 2), kCard, 4));

  // Hovered, it widens around its gear at its right end; the gear opens the settings.
  const int row = br.y + pill.y + pill.h / 2;
  x_->move_pointer(br.x + br.w / 2, row);
  Window d = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const Rect now = painted(br);
        if (now.w <= 80 * kScale) return false;
        x_->click(br.x + now.x + now.w - 15 * kScale, row);
        // A second click would close what the first opened.
        return quillorin::testing_process::eventually([&] { return (d = dialog()) != 0; }, 5s, app_.get());
      },
      20s))
      << logs();
  ASSERT_TRUE(eventually([&] { return x_->rect_of(b).w == 260 * kScale; }, 10s)) << "no wide bar\n" << logs();
  // The pointer leaves the gear, as a hand does.
  x_->move_pointer(br.x - 40 * kScale, br.y - 40 * kScale);
  br = settled(b);

  // Once fitted to its content: beside the bar (above it, at most 8 logical pixels apart, centred
  // on it), drawn whole (its shape the window but for the few rows the card leaves clear at its
  // bottom, its card inside every corner).
  Rect dr;
  std::string wrong;
  EXPECT_TRUE(eventually(
      [&] {
        dr = x_->rect_of(d);
        shape = shape_of(d);
        wrong.clear();
        if (!(dr.y + dr.h <= br.y && dr.y + dr.h >= br.y - 8 * kScale)) wrong += "not just above the bar; ";
        if (std::abs((dr.x + dr.w / 2) - (br.x + br.w / 2)) > kScale) wrong += "not centred on the bar; ";
        if (shape.x != 0 || shape.y != 0 || shape.w != dr.w || shape.h < dr.h - 2 * kScale - 1 || shape.h > dr.h)
          wrong += "shaped " + to_text(shape) + "; ";
        for (auto [x, y] : {std::pair{dr.x + 12, dr.y + 12},
                            {dr.x + dr.w - 12, dr.y + 12},
                            {dr.x + 12, dr.y + dr.h - 14},
                            {dr.x + dr.w - 12, dr.y + dr.h - 14}}) {
          const Colour c = colour_at(x, y);
          if (!near(c, kCard, 8))
            wrong += std::to_string(x) + "," + std::to_string(y) + "=" + std::to_string(c[0]) + "," +
                     std::to_string(c[1]) + "," + std::to_string(c[2]) + " ";
        }
        return wrong.empty();
      },
      10s))
      << "settings " << dr << " bar " << br << ": " << wrong << "\n"
      << logs();
  ASSERT_TRUE(quillorin::testing::screenshot(x_->display(), artifacts_ / "settings.png"));
  // Laid out in logical pixels: its rows reach down to its last quarter (a page laid out at twice
  // the width squeezed them into the top half of the card).
  const Pixels low = x_->pixels({dr.x + 10, dr.y + dr.h * 3 / 4, dr.w - 20, dr.h / 4 - 16});
  int marks = 0;
  for (int y = 0; y < low.height; ++y)
    for (int x = 0; x < low.width; ++x)
      if (const auto* c = low.at(x, y); !near({c[0], c[1], c[2]}, kCard, 40)) ++marks;
  EXPECT_GT(marks, 200) << "nothing drawn in the settings' last quarter " << dr;
  // The wide bar fills its window's width.
  EXPECT_TRUE(eventually([&] { return (shape = shape_of(b)).w >= 258 * kScale; }, 10s)) << "wide bar shape " << shape;
  EXPECT_TRUE(eventually([&] { return (seen = painted(br)).w >= 258 * kScale; }, 10s)) << "wide bar drawn " << seen;
}

}  // namespace
