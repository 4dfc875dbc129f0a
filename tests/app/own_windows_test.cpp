// The desktop's view of the application's own windows: a window is found by its native handle,
// and the desktop's changes to it arrive as the framework's window requests.

#include "app/own_windows.h"

#include <gtest/gtest.h>

#include "core/env.h"
#include "framework/testing/fake_app.h"

namespace quillorin::app {
namespace {

using framework::testing::FakeApp;
using framework::testing::WindowOp;

TEST(OwnWindows, ChangesReachTheFrameworkWindowWithThatHandleOnly) {
  core::Env env;
  FakeApp app(env, framework::AppConfig{});
  framework::WindowConfig config;
  config.label = "floating-bar";
  ASSERT_TRUE(app.create_window(config).ok());
  config.label = "settings-dialog";
  ASSERT_TRUE(app.create_window(config).ok());
  auto bar = app.fake_window("floating-bar");
  auto settings = app.fake_window("settings-dialog");
  (void)bar->take_requests();
  (void)settings->take_requests();
  auto own = make_own_windows(app);

  EXPECT_EQ(own->accepts_focus(bar->native_handle()), true);
  EXPECT_TRUE(own->set_accepts_focus(bar->native_handle(), false));
  EXPECT_EQ(own->accepts_focus(bar->native_handle()), false);
  EXPECT_TRUE(own->keep_above(bar->native_handle()));
  EXPECT_EQ(bar->ops(), (std::vector<WindowOp>{WindowOp::SetFocusable, WindowOp::SetAlwaysOnTop}));
  EXPECT_TRUE(bar->state().always_on_top);
  EXPECT_TRUE(settings->ops().empty());
  EXPECT_TRUE(settings->state().focusable);

  // Not one of ours: the desktop then uses the X properties. A window of ours whose request
  // fails is still ours (never changed behind the framework's back); its state reads as unknown.
  const auto foreign = bar->native_handle() + settings->native_handle() + 1000;
  EXPECT_EQ(own->accepts_focus(foreign), std::nullopt);
  EXPECT_FALSE(own->set_accepts_focus(foreign, false));
  EXPECT_FALSE(own->keep_above(foreign));
  EXPECT_EQ(own->accepts_focus(0), std::nullopt);
  settings->fail_for_testing(WindowOp::IsFocusable, "gone");
  settings->fail_for_testing(WindowOp::SetFocusable, "gone");
  EXPECT_EQ(own->accepts_focus(settings->native_handle()), std::nullopt);
  EXPECT_TRUE(own->set_accepts_focus(settings->native_handle(), false));
  EXPECT_TRUE(settings->state().focusable);
}

}  // namespace
}  // namespace quillorin::app
