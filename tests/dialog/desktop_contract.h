#pragma once
// What every platform::Desktop must do, run on the simulated desktop always and on the X11
// desktop under Xvfb, so that the simulation cannot drift from the real thing.
//
// A harness H provides: `platform::Desktop& desktop()`, `platform::WindowHandle
// create_window(platform::Rect outer)` (a visible top-level window of this process, at that
// place once the window system has caught up), `void destroy_window(platform::WindowHandle)`
// `bool eventually(std::function<bool()>)` (lets the window system catch up
// until the condition holds, or gives up and answers it) and `bool available()` (false skips the
// suite, e.g. without an X server). Its screen is one 1280 x 800 monitor.

#include <algorithm>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop.h"

namespace quillorin::platform::contract {

template <class H>
class DesktopContract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!harness_.available()) GTEST_SKIP() << "no desktop to run on";
  }
  H harness_;
};

TYPED_TEST_SUITE_P(DesktopContract);

TYPED_TEST_P(DesktopContract, OwnWindowBelongsToThisProcessUntilDestroyed) {
  Desktop& d = this->harness_.desktop();
  const WindowHandle w = this->harness_.create_window({100, 120, 300, 220});
  ASSERT_NE(w, 0u);
  EXPECT_TRUE(d.is_window(w));
  EXPECT_TRUE(d.is_window_visible(w));
  EXPECT_EQ(d.window_process_id(w), d.current_process_id());
  EXPECT_EQ(d.window_rect(w), (Rect{100, 120, 300, 220}));
  std::vector<WindowHandle> seen;
  d.enum_windows([&](WindowHandle h) {
    seen.push_back(h);
    return true;
  });
  EXPECT_NE(std::find(seen.begin(), seen.end(), w), seen.end());

  this->harness_.destroy_window(w);
  EXPECT_FALSE(d.is_window(w));
  EXPECT_FALSE(d.is_window(0));
}

TYPED_TEST_P(DesktopContract, NoActivateRoundTripKeepsOtherBits) {
  Desktop& d = this->harness_.desktop();
  const WindowHandle w = this->harness_.create_window({10, 10, 170, 36});
  const std::uint32_t other = 0x00000100u;
  d.set_ex_style(w, d.ex_style(w) | kWsExNoActivate | other);
  EXPECT_TRUE(this->harness_.eventually(
      [&] { return (d.ex_style(w) & (kWsExNoActivate | other)) == (kWsExNoActivate | other); }));
  d.set_ex_style(w, d.ex_style(w) & ~kWsExNoActivate);
  EXPECT_TRUE(this->harness_.eventually([&] { return (d.ex_style(w) & (kWsExNoActivate | other)) == other; }));
}

TYPED_TEST_P(DesktopContract, TopmostThroughTheZOrder) {
  Desktop& d = this->harness_.desktop();
  const WindowHandle w = this->harness_.create_window({10, 10, 170, 36});
  EXPECT_EQ(d.ex_style(w) & kWsExTopmost, 0u);
  EXPECT_TRUE(d.set_window_pos(w, InsertAfter::Topmost, 0, 0, 0, 0, kSwpNoSize | kSwpNoMove | kSwpNoActivate));
  EXPECT_TRUE(this->harness_.eventually([&] { return (d.ex_style(w) & kWsExTopmost) != 0; }));
  EXPECT_EQ(d.window_rect(w), (Rect{10, 10, 170, 36}));
}

TYPED_TEST_P(DesktopContract, PointOutsideEveryMonitorTakesTheNearest) {
  Desktop& d = this->harness_.desktop();
  const auto inside = d.monitor_info(d.monitor_from_point(5, 5));
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->monitor, (Rect{0, 0, 1280, 800}));
  EXPECT_EQ(d.monitor_info(d.monitor_from_point(-100000, 100000)), inside);
  EXPECT_FALSE(d.monitor_info(0));
}

REGISTER_TYPED_TEST_SUITE_P(DesktopContract, OwnWindowBelongsToThisProcessUntilDestroyed,
                            NoActivateRoundTripKeepsOtherBits, TopmostThroughTheZOrder,
                            PointOutsideEveryMonitorTakesTheNearest);

}  // namespace quillorin::platform::contract
