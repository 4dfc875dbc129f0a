/*
 * Checks the dialog geometry against hand-worked pixel values, with no window or display involved.
 * The expectations build on each other: the scale gives a gap and a margin, the margin bounds
 * sizes and positions, and the gap separates a dialog from the bar or from another dialog.
 * Placement takes sizes that are already scaled, so the 325x350 result of the size test is the
 * input of the first placement case. The tests share only constants and bar_on, and can run in any
 * order.
 */
#include "dialog/placement.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillorin::dialog {
namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// Arguments go bar first, then monitor, each as x, y, width, height. Positions are signed because
// a monitor can lie left of the primary; sizes are unsigned.
BarGeometry bar_on(std::int32_t bar_x, std::int32_t bar_y, std::uint32_t bar_w, std::uint32_t bar_h, std::int32_t mon_x,
                   std::int32_t mon_y, std::uint32_t mon_w, std::uint32_t mon_h, double scale) {
  return {bar_x, bar_y, bar_w, bar_h, mon_x, mon_y, mon_w, mon_h, scale};
}

TEST(RoundToI32, HalfAwayFromZeroClampedNanZero) {
  // The halves pin the rounding direction: -2.5 must give -3, where rounding to even would give
  // -2. Values beyond the 32-bit range stop at its ends.
  const struct {
    double in;
    std::int32_t out;
  } cases[] = {
      {7.5, 8},
      {-7.5, -8},
      {2.5, 3},
      {-2.5, -3},
      {0.49999, 0},
      {-0.5, -1},
      {325.0, 325},
      {1e12, kMax},
      {-1e12, kMin},
      {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to_i32(c.in), c.out) << c.in;
}

TEST(PlacementConstants, GapAndMarginFollowTheScale) {
  // The values are 6 and 8 times the scale, rounded: 1.25 gives 7.5, so a gap of 8, and 1.75 gives
  // 10.5, so 11.
  const struct {
    double scale;
    std::int32_t gap, margin;
  } cases[] = {{1.0, 6, 8}, {1.25, 8, 10}, {1.5, 9, 12}, {1.75, 11, 14}, {2.0, 12, 16}};
  for (const auto& c : cases) {
    EXPECT_EQ(placement_gap(c.scale), c.gap) << c.scale;
    EXPECT_EQ(placement_margin(c.scale), c.margin) << c.scale;
  }
}

TEST(ScaledDialogSize, RoundsAndHoldsInsideTheMonitor) {
  // The limit is the monitor less a margin on both sides. At scale 1.5 the margin is 12, so a
  // height of 684 leaves exactly the 660 needed, while 683 leaves 659. A 10-pixel monitor leaves
  // 10 - 16 = -6, and the result is held at 1.
  const struct {
    const char* name;
    BarGeometry bar;
    double w, h;
    PixelSize out;
  } cases[] = {
      {"worked example 1.25", bar_on(60, 20, 400, 80, 0, 0, 800, 600, 1.25), 260, 280, {325, 350}},
      {"1.5 gives 390x660", bar_on(0, 0, 240, 39, 0, 0, 1920, 684, 1.5), 260, 440, {390, 660}},
      {"1.5 on a shorter monitor clamps the height", bar_on(0, 0, 240, 39, 0, 0, 1920, 683, 1.5), 260, 440, {390, 659}},
      {"larger than the monitor", bar_on(0, 0, 160, 26, 0, 0, 800, 600, 1.0), 2000, 2000, {784, 584}},
      {"zero and negative widths", bar_on(0, 0, 160, 26, 0, 0, 800, 600, 1.0), 0, -50, {1, 1}},
      {"monitor smaller than two margins", bar_on(0, 0, 160, 26, 0, 0, 10, 10, 1.0), 260, 440, {1, 1}},
      {"half pixel rounds away from zero", bar_on(0, 0, 160, 26, 0, 0, 800, 600, 1.5), 101, 3, {152, 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(scaled_dialog_size(c.bar, c.w, c.h), c.out) << c.name;
}

TEST(PlaceBesideBar, Table) {
  // Centring gives x = 880 + (160 - 260) / 2 = 830. With width 261 the half is -50.5, cut to -50,
  // so x stays 830; rounding down would give 829.
  const BarGeometry full_hd = bar_on(880, 1054, 160, 26, 0, 0, 1920, 1080, 1.0);
  // In the first case the gap is 8: above would start at 20 - 8 - 350 = -338, so the dialog goes
  // below at 20 + 80 + 8 = 108, with x = 60 + 75 / 2 = 97. When neither side fits, the side with
  // more room wins and a tie goes above. The dialog is then pushed inside the margin and may cover
  // the bar, as at 600 - 8 - 400 = 192.
  const struct {
    const char* name;
    BarGeometry bar;
    std::int32_t w, h;
    DialogPlacement out;
  } cases[] = {
      {"worked example: below at 97,108",
       bar_on(60, 20, 400, 80, 0, 0, 800, 600, 1.25),
       325,
       350,
       {97, 108, Edge::Below}},
      // Bottom edge one gap above the bar: 608 + 440 = 1054 - 6.
      {"bar at the monitor bottom goes above", full_hd, 260, 440, {830, 608, Edge::Above}},
      {"bar at the monitor top goes below, one gap under it",
       bar_on(880, 0, 160, 26, 0, 0, 1920, 1080, 1.0),
       260,
       440,
       {830, 32, Edge::Below}},
      {"too tall, equal room: above at the top margin",
       bar_on(320, 280, 160, 40, 0, 0, 800, 600, 1.0),
       260,
       400,
       {270, 8, Edge::Above}},
      {"too tall, more room above", bar_on(320, 300, 160, 40, 0, 0, 800, 600, 1.0), 260, 400, {270, 8, Edge::Above}},
      {"too tall, more room below: at the bottom margin",
       bar_on(320, 250, 160, 40, 0, 0, 800, 600, 1.0),
       260,
       400,
       {270, 192, Edge::Below}},
      {"bar partly off the left holds the left margin",
       bar_on(-100, 1054, 160, 26, 0, 0, 1920, 1080, 1.0),
       260,
       440,
       {8, 608, Edge::Above}},
      {"bar near the right edge holds the right margin",
       bar_on(1800, 1054, 160, 26, 0, 0, 1920, 1080, 1.0),
       260,
       440,
       {1652, 608, Edge::Above}},
      {"wider than the monitor sits at the left margin",
       bar_on(700, 500, 160, 26, 0, 0, 800, 600, 1.0),
       1000,
       100,
       {8, 394, Edge::Above}},
      {"centring truncates toward zero", full_hd, 261, 440, {830, 608, Edge::Above}},
      {"monitor left of the primary",
       bar_on(-1000, 1054, 160, 26, -1920, 0, 1920, 1080, 1.0),
       260,
       440,
       {-1050, 608, Edge::Above}},
      {"above is kept inside the bottom margin",
       bar_on(880, 2000, 160, 26, 0, 0, 1920, 1080, 1.0),
       260,
       440,
       {830, 632, Edge::Above}},
  };
  for (const auto& c : cases) EXPECT_EQ(place_beside_bar(c.bar, c.w, c.h), c.out) << c.name;
}

TEST(PlaceBesideBar, ExtremeValuesSaturateInsteadOfWrapping) {
  // The far edges of this bar and monitor lie well beyond 32 bits, so plain 32-bit sums would wrap
  // to wrong positions.
  const BarGeometry bar = bar_on(kMax, kMax, 0xFFFFFFFFu, 0xFFFFFFFFu, kMax, kMax, 0xFFFFFFFFu, 0xFFFFFFFFu, 1.0);
  const DialogPlacement p = place_beside_bar(bar, kMax, kMax);
  EXPECT_EQ(p.x, kMax);
  EXPECT_EQ(p.y, kMax);
}

TEST(Overlaps, TouchingIsNotOverlapping) {
  // Covers pixels 0 to 9 on both axes; the far edge, 10, is exclusive. A rectangle at 9,9
  // therefore shares one pixel and one at 10 shares none.
  const PixelRect a{0, 0, 10, 10};
  EXPECT_TRUE(overlaps(a, {9, 9, 10, 10}));
  EXPECT_FALSE(overlaps(a, {10, 0, 10, 10}));
  EXPECT_FALSE(overlaps(a, {0, 10, 10, 10}));
  EXPECT_FALSE(overlaps(a, {-10, 0, 10, 10}));
}

TEST(PlaceAttachedTool, AboveRightLeftInListOrderThenBelowRight) {
  const MonitorBounds bounds = monitor_bounds(bar_on(0, 0, 160, 26, 0, 0, 1920, 1080, 1.0));
  // The bounds are the monitor edges moved in by the margin of 8. They are asserted because the
  // positions below depend on them.
  ASSERT_EQ(bounds.left, 8);
  ASSERT_EQ(bounds.right, 1912);
  const PixelRect settings{830, 400, 260, 440};
  std::vector<PixelRect> placed{settings};
  // With a gap of 6: above is 400 - 6 - 200 = 194, right is 830 + 260 + 6 = 1096, left is 830 - 6
  // - 260 = 564, and below right is 400 + 440 + 6 = 846.
  const PixelPoint expected[] = {{830, 194}, {1096, 400}, {564, 400}, {1096, 846}};
  for (const PixelPoint& want : expected) {
    const PixelPoint got = place_attached_tool(settings, 260, 200, bounds, 6, placed);
    EXPECT_EQ(got, want) << want.x << "," << want.y;
    // Each placed tool becomes an obstacle for the next call, which is what forces the following
    // candidate; without this every call would answer 830,194.
    placed.push_back({got.x, got.y, 260, 200});
  }
}

TEST(PlaceAttachedTool, Candidates) {
  const MonitorBounds full_hd = monitor_bounds(bar_on(0, 0, 160, 26, 0, 0, 1920, 1080, 1.0));
  const MonitorBounds small = monitor_bounds(bar_on(0, 0, 160, 26, 0, 0, 800, 600, 1.0));
  // Being held at a side margin does not rule out the place above: x = 1530 moves to 1912 - 400 =
  // 1512. Running off the top does, as 60 - 6 - 200 is negative. The last resort, below right, is
  // accepted even when it overlaps: 406,406 lies on the second extra rectangle.
  const struct {
    const char* name;
    PixelRect settings;
    std::int32_t w, h;
    MonitorBounds bounds;
    std::vector<PixelRect> extra;
    PixelPoint out;
  } cases[] = {
      {"above, centred and held at the right margin", {1600, 400, 260, 440}, 400, 100, full_hd, {}, {1512, 294}},
      {"above off the top: to the right", {830, 60, 260, 440}, 260, 200, full_hd, {}, {1096, 60}},
      {"above and right off the monitor: to the left", {1640, 60, 260, 440}, 260, 200, full_hd, {}, {1374, 60}},
      {"all leave the monitor: below right, held inside", {8, 8, 784, 584}, 300, 200, small, {}, {492, 392}},
      {"all collide with others: below right over them",
       {200, 200, 200, 200},
       100,
       100,
       small,
       {{150, 0, 400, 199}, {405, 150, 100, 300}, {0, 150, 195, 300}},
       {406, 406}},
  };
  for (const auto& c : cases) {
    // The settings rectangle goes in the list as well, as in the test above.
    std::vector<PixelRect> placed{c.settings};
    placed.insert(placed.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(place_attached_tool(c.settings, c.w, c.h, c.bounds, 6, placed), c.out) << c.name;
  }
}

TEST(PlaceBesideBarClear, BesideTheDialogsOnScreenNearestFirstThenTheOtherSideThenCentred) {
  // The wide bar low on an 800-tall monitor, and one in its middle (room on both sides).
  const BarGeometry low = bar_on(510, 764, 260, 36, 0, 0, 1280, 800, 1.0);
  const BarGeometry middle = bar_on(510, 380, 260, 36, 0, 0, 1280, 800, 1.0);
  // Exactly where a 260x205 dialog lands above the low bar: 764 - 6 - 205 = 553. It therefore
  // blocks the centred place, and the neighbours are one gap away at 510 + 260 + 6 = 776 and 510 -
  // 6 - 260 = 244.
  const PixelRect at_dock{510, 553, 260, 205};
  // The 440-tall dialog would span 318 to 758 and meets the obstacle ending at 530, so it moves
  // sideways. In the middle case the obstacle fills the whole row above, and the dialog goes to
  // 380 + 36 + 6 = 422.
  const struct {
    const char* name;
    BarGeometry bar;
    std::int32_t h;
    std::vector<PixelRect> obstacles;
    DialogPlacement out;
  } cases[] = {
      {"nothing in the way: centred", low, 205, {}, {510, 553, Edge::Above}},
      {"a dialog clear of the place is no obstacle", low, 205, {{0, 0, 260, 200}}, {510, 553, Edge::Above}},
      {"one at the dock: to its right (a tie goes right)", low, 205, {at_dock}, {776, 553, Edge::Above}},
      {"right taken too: to the left", low, 205, {at_dock, {776, 553, 260, 205}}, {244, 553, Edge::Above}},
      {"a tall one dragged up still blocks: beside it", low, 440, {{510, 100, 260, 430}}, {776, 318, Edge::Above}},
      {"the row full: the other side of the bar", middle, 200, {{0, 0, 1280, 370}}, {510, 422, Edge::Below}},
      {"no room anywhere: centred over them", low, 205, {{0, 0, 1280, 800}}, {510, 553, Edge::Above}},
  };
  for (const auto& c : cases) EXPECT_EQ(place_beside_bar_clear(c.bar, 260, c.h, c.obstacles), c.out) << c.name;
}

}  // namespace
}  // namespace quillorin::dialog
