#pragma once
// What every framework::App implementation does with a window, run on the headless fake and on
// the GTK application under Xvfb so the two cannot drift apart. `settle(done)` lets the
// implementation work until done() holds (the real one is asynchronous) and answers done().

#include <functional>

#include <gtest/gtest.h>

#include "framework/app.h"

namespace quillorin::framework::contract {

inline void expect_window_contract(App& app, const std::function<bool(const std::function<bool()>&)>& settle) {
  WindowConfig c;
  c.label = "settings-dialog-tool-2";
  c.width = 200;
  c.height = 100;
  c.position = LogicalPosition{30, 40};
  c.decorations = false;
  c.focus = false;
  auto created = app.create_window(c);
  ASSERT_TRUE(created.ok()) << created.error();
  auto w = *created;
  EXPECT_EQ(w->label(), c.label);
  EXPECT_EQ(app.get_window(c.label), w);
  EXPECT_FALSE(app.create_window(c).ok());

  EXPECT_TRUE(settle([&] { return w->inner_size().value_or({}) == PhysicalSize{200, 100}; }));
  ASSERT_TRUE(w->set_position({50, 60}).ok());
  EXPECT_TRUE(settle([&] { return w->outer_position().value_or({}) == PhysicalPosition{50, 60}; }));
  ASSERT_TRUE(w->set_size({220, 110}).ok());
  EXPECT_TRUE(settle([&] { return w->inner_size().value_or({}) == PhysicalSize{220, 110}; }));
  // What the dialog shell reads and sets: the scale, the monitor, the outer size (an
  // undecorated window has no frame), a logical inner size.
  const double scale = w->scale_factor().value_or(0);
  EXPECT_GE(scale, 1.0);
  auto monitor = w->current_monitor();
  ASSERT_TRUE(monitor.ok()) << monitor.error();
  EXPECT_TRUE(monitor->has_value());
  EXPECT_TRUE(settle([&] { return w->outer_size().value_or({}) == w->inner_size().value_or({1, 1}); }));
  ASSERT_TRUE(w->set_size_logical({230, 120}).ok());
  const PhysicalSize logical_size{static_cast<std::uint32_t>(230 * scale), static_cast<std::uint32_t>(120 * scale)};
  EXPECT_TRUE(settle([&] { return w->inner_size().value_or({}) == logical_size; }));
  ASSERT_TRUE(w->hide().ok());
  EXPECT_FALSE(w->is_visible().value_or(true));
  ASSERT_TRUE(w->show().ok());
  EXPECT_TRUE(w->is_visible().value_or(false));
  EXPECT_TRUE(w->eval("1 + 1").ok());

  ASSERT_TRUE(w->close().ok());
  EXPECT_EQ(app.get_window(c.label), nullptr);
  EXPECT_FALSE(w->show().ok());
  EXPECT_FALSE(w->outer_position().ok());
  auto again = app.create_window(c);
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_TRUE((*again)->destroy().ok());
  EXPECT_EQ(app.get_window(c.label), nullptr);
}

}  // namespace quillorin::framework::contract
