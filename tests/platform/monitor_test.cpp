// The monitor model's arithmetic: GDK's application pixels to physical pixels, the rectangles
// of a monitor, and the nearest monitor of a point, on layouts with negative origins.

#include "platform/monitor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quillorin::platform {
namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

TEST(MonitorModel, ScalesEveryEdgeAndHoldsTheResultInside32Bits) {
  struct Case {
    std::int32_t x, y, w, h, scale;
    Rect want;
  };
  const Case cases[] = {
      {0, 0, 1920, 1080, 1, {0, 0, 1920, 1080}},
      // A monitor left of and above the primary one at scale 2.
      {-960, -540, 960, 540, 2, {-1920, -1080, 0, 0}},
      {-1280, 100, 1280, 720, 2, {-2560, 200, 0, 1640}},
      // GDK never reports a scale below 1; one that did counts as 1.
      {-10, -20, 30, 40, 0, {-10, -20, 20, 20}},
      {kMax / 2 + 1, kMin / 2 - 1, 10, 10, 2, {kMax, kMin, kMax, kMin + 18}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scale_rect(c.x, c.y, c.w, c.h, c.scale), c.want) << c.x << "," << c.y << " at " << c.scale;
  }
}

TEST(MonitorModel, RectanglesAndPositionWithSizeDescribeTheSameMonitor) {
  const Rect whole = scale_rect(-960, -540, 960, 540, 2);
  const Rect work = scale_rect(-960, -540, 960, 520, 2);
  const Monitor m = monitor_of_rects("LEFT", whole, work, 2.0, false);
  EXPECT_EQ(m.position, (PhysicalPosition{-1920, -1080}));
  EXPECT_EQ(m.size, (PhysicalSize{1920, 1080}));
  EXPECT_EQ(m.work_position, (PhysicalPosition{-1920, -1080}));
  EXPECT_EQ(m.work_size, (PhysicalSize{1920, 1040}));
  EXPECT_EQ(m.bounds(), whole);
  EXPECT_EQ(m.work_area(), work);
  EXPECT_DOUBLE_EQ(m.scale_factor, 2.0);

  // An empty work area (an edge before its opposite) has no extent.
  const Monitor odd = monitor_of_rects("", whole, Rect{10, 10, 0, 5}, 1.0, true);
  EXPECT_EQ(odd.work_size, (PhysicalSize{0, 0}));
  EXPECT_TRUE(odd.primary);
}

TEST(MonitorModel, NearestMonitorHoldsThePointElseIsTheClosest) {
  // The primary monitor at the origin, a second one left of it at a negative origin, a gap of
  // 100 pixels, then a third one above the gap.
  const std::vector<Rect> layout = {{0, 0, 1920, 1080}, {-2560, -360, 0, 1080}, {2020, -1000, 3000, -100}};
  struct Case {
    std::int32_t x, y;
    std::uint64_t want;
  };
  const Case cases[] = {
      {0, 0, 1},      {1919, 1079, 1}, {-1, 0, 2},        {-2560, -360, 2}, {1920, 0, 1},  // right edge exclusive
      {1990, 500, 1}, {2010, -200, 3}, {-3000, -1000, 2}, {500, 5000, 1},   {2500, -101, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(nearest_monitor(layout, c.x, c.y), c.want) << c.x << "," << c.y;
  EXPECT_EQ(nearest_monitor({}, 0, 0), 0u);
}

// Two monitors side by side on a 2560 x 800 screen; a panel's strut belongs to the monitor it
// reaches into, so the other keeps its whole height.
TEST(MonitorModel, EachMonitorLosesOnlyTheStrutsThatReachIntoIt) {
  const Rect left{0, 0, 1280, 800};
  const Rect right{1280, 0, 2560, 800};
  const auto partial = [](std::vector<unsigned long> v) { return *strut_of(v, 2560, 800); };
  const Strut bottom_of_right = partial({0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 1280, 2559});
  const Strut bottom_of_left = partial({0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0, 1279});
  // A panel on the inner (left) edge of the right monitor reserves past the whole left one.
  const Strut inner_edge_of_right = partial({1280 + 48, 0, 0, 0, 0, 799, 0, 0, 0, 0, 0, 0});
  const Strut top_everywhere = *strut_of({0, 0, 24, 0}, 2560, 800);
  struct Case {
    const char* what;
    Rect monitor;
    std::vector<Strut> struts;
    Rect want;
  };
  const Case cases[] = {
      {"nothing reserved", left, {}, left},
      {"panel on the other monitor", left, {bottom_of_right}, left},
      {"panel on this monitor", right, {bottom_of_right}, {1280, 0, 2560, 760}},
      {"the deepest of two panels",
       left,
       {bottom_of_left, partial({0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 99})},
       {0, 0, 1280, 770}},
      {"inner edge of the next monitor", left, {inner_edge_of_right}, left},
      {"inner edge of this monitor", right, {inner_edge_of_right}, {1328, 0, 2560, 800}},
      {"old-style strut along the whole top", right, {top_everywhere, bottom_of_right}, {1280, 24, 2560, 760}},
      {"a strut claiming the whole monitor", left, {partial({0, 0, 0, 800, 0, 0, 0, 0, 0, 0, 0, 1279})}, left},
  };
  for (const auto& c : cases) EXPECT_EQ(work_area_without_struts(c.monitor, 2560, 800, c.struts), c.want) << c.what;
  EXPECT_FALSE(strut_of({1, 2, 3}, 2560, 800));
}

}  // namespace
}  // namespace quillorin::platform
