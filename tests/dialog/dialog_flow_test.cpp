// Opening, docking, reflowing, hiding and closing dialog windows on the headless framework.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/env.h"
#include "core/json.h"
#include "dialog/dialog_layout.h"
#include "dialog/dialog_windows.h"
#include "framework/testing/fake_app.h"

namespace quillorin::dialog {
namespace {

using framework::Monitor;
using framework::PhysicalPosition;
using framework::PhysicalSize;
using framework::WindowConfig;
using framework::testing::FakeApp;
using framework::testing::FakeWindow;
using framework::testing::WindowOp;

// Makes a monitor whose work area equals its full area, so no taskbar strip affects the expected
// placements. Distances such as the 8 px bottom margin (592 on a 600 px high monitor) therefore
// count from the monitor's own edges.
Monitor monitor_at(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale) {
  Monitor m;
  m.name = "TEST";
  m.position = {x, y};
  m.size = {w, h};
  m.work_position = m.position;
  m.work_size = m.size;
  m.scale_factor = scale;
  return m;
}

// Each test gets a new FakeApp and fills it through add_bar and add_window, then calls the dialog
// functions on it and reads back three records: the windows' state, the requests each window got
// (ops) and the events the app emitted. Failures are injected per window operation, or on the app
// for emits and window creation, and stay in force until cleared with nullopt.
class DialogFlow : public ::testing::Test {
 protected:
  // A window with the given outer rectangle, without journal entries.
  std::shared_ptr<FakeWindow> add_window(const std::string& label, PhysicalPosition at, PhysicalSize size,
                                         std::optional<Monitor> monitor, double scale) {
    // The window is created through the app's normal path, so it also counts in created_windows().
    // Tests that check that count must include the bar.
    WindowConfig config;
    config.label = label;
    config.focus = false;
    EXPECT_TRUE(app_.create_window(config).ok());
    auto w = app_.fake_window(label);
    // state() is changed as a copy and takes effect only when handed back. Inner and outer
    // rectangles are made equal, as for a window without decorations, so a placement test need not
    // care which of the two is read.
    auto s = w->state();
    s.outer_position = s.inner_position = at;
    s.outer_size = s.inner_size = size;
    s.monitor = std::move(monitor);
    s.scale_factor = scale;
    w->set_state_for_testing(s);
    (void)w->take_requests();
    // The caller's shared pointer stays usable after the app has dropped the window, and shows
    // later changes made through the app.
    return w;
  }

  // The bar on its monitor, which becomes the app's only monitor (new windows take its scale).
  std::shared_ptr<FakeWindow> add_bar(const BarGeometry& g) {
    // The monitor list is set before the bar is created. A dialog opened later takes its scale
    // from this list, while the bar's own monitor and scale come from the state given to
    // add_window, so both must be built from the same geometry.
    const Monitor m = monitor_at(g.monitor_x, g.monitor_y, g.monitor_width, g.monitor_height, g.scale);
    app_.set_monitors_for_testing({m});
    return add_window("floating-bar", {g.bar_x, g.bar_y}, {g.bar_width, g.bar_height}, m, g.scale);
  }

  // The dock payloads sent, those to the settings window left out unless asked for.
  std::vector<std::string> docked_payloads(bool with_settings = false) {
    // The result keeps the order of emission, so tests can compare it entry by entry with the
    // label list they passed in. Other events and events with a target are left out. Each payload
    // is dumped as text, which makes key order and number format (1.0, not 1) part of the check.
    std::vector<std::string> out;
    for (const auto& e : app_.emits()) {
      if (e.event != kDialogDockedEvent || !e.target.empty()) continue;
      if (!with_settings && e.payload.value("label", "") == "settings-dialog") continue;
      out.push_back(e.payload.dump());
    }
    return out;
  }

  // Must stay declared before app_, which is constructed from it; members are initialised in
  // declaration order.
  core::Env env_;
  FakeApp app_{env_};
};

// The fields run bar x, y, width, height, then monitor x, y, width, height, then scale. This bar
// sits near the top of its monitor, so dialogs go below it, and its fractional scale makes
// rounding visible.
const BarGeometry kWorkedExample{60, 20, 400, 80, 0, 0, 800, 600, 1.25};
// A bar touching the bottom of its monitor (1054 + 26 = 1080), so dialogs go above it. At scale 1
// the gap is 6 px: a window 280 high lands at y = 1054 - 6 - 280 = 768.
const BarGeometry kDockedBar{880, 1054, 160, 26, 0, 0, 1920, 1080, 1.0};

// There is no bar here, so a valid label would give "Main window not found". Getting the label
// error instead shows that the label is checked first. The labels cover a tool number past 3,
// wrong letter case, the empty string and a window that exists under another role.
TEST_F(DialogFlow, InvalidLabelFailsBeforeAnythingElse) {
  for (const char* label :
       {"settings-dialog-tool-4", "Settings-Dialog", "SETTINGS-DIALOG-TOOL-1", "", "floating-bar"}) {
    auto r = open_or_focus_dialog(app_, label, "main", std::nullopt, 260, 440, std::nullopt);
    ASSERT_FALSE(r.ok()) << label;
    EXPECT_EQ(r.error(), "Invalid dialog label") << label;
  }
  EXPECT_TRUE(app_.created_windows().empty());
}

// Opening and docking both start by measuring the bar, and each step of that can fail: no bar
// window, a bar on no monitor, or a refused query.
TEST_F(DialogFlow, BarMeasuringFailures) {
  auto no_bar = open_or_focus_dialog(app_, "settings-dialog", "main", std::nullopt, 260, 440, std::nullopt);
  ASSERT_FALSE(no_bar.ok());
  EXPECT_EQ(no_bar.error(), "Main window not found");

  auto bar = add_window("floating-bar", {0, 0}, {160, 26}, std::nullopt, 1.0);
  auto no_monitor = open_or_focus_dialog(app_, "settings-dialog", "main", std::nullopt, 260, 440, std::nullopt);
  ASSERT_FALSE(no_monitor.ok());
  EXPECT_EQ(no_monitor.error(), "Monitor not found");
  auto s = bar->state();
  s.monitor = monitor_at(0, 0, 800, 600, 1.0);
  bar->set_state_for_testing(s);

  // The tool window named here does not exist, yet the bar's error comes back, so the bar is
  // measured before the tool is looked up. Each failure is cleared at the end of its round, so
  // that the next operation is the only one failing.
  for (WindowOp op : {WindowOp::OuterPosition, WindowOp::OuterSize, WindowOp::CurrentMonitor, WindowOp::ScaleFactor}) {
    bar->fail_for_testing(op, "the bar refused");
    auto r = dock_tool_dialog_to_bar(app_, "settings-dialog-tool-1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the bar refused") << framework::testing::window_op_name(op);
    bar->fail_for_testing(op, std::nullopt);
  }
  // The one window is the bar itself: no failed attempt left a dialog behind.
  EXPECT_EQ(app_.created_windows().size(), 1u);
}

// Traces one placement at a fractional scale. The 260 x 280 dialog is 325 x 350 physical pixels at
// 1.25. Centred on the bar it starts at 60 + (400 - 325) / 2 = 97.5, taken as 97, and below the
// bar at 20 + 80 + 8 = 108, where 8 is the gap of 6 * 1.25 = 7.5 rounded.
TEST_F(DialogFlow, NewToolWindowIsBuiltBesideTheBarWithItsGlobals) {
  add_bar(kWorkedExample);
  ASSERT_TRUE(open_or_focus_dialog(app_, "settings-dialog-tool-1", "history", std::nullopt, 260, 280, 1).ok());
  auto w = app_.fake_window("settings-dialog-tool-1");
  ASSERT_TRUE(w);
  const WindowConfig& c = w->config();
  EXPECT_EQ(c.url, "index.html");
  EXPECT_EQ(c.title, "Quillorin");
  EXPECT_DOUBLE_EQ(c.width, 260);
  EXPECT_DOUBLE_EQ(c.height, 280);
  ASSERT_TRUE(c.position);
  // The window config takes logical units, so the physical position is divided by the scale: 97 /
  // 1.25 = 77.6 and 108 / 1.25 = 86.4. The init script below carries the physical values instead.
  EXPECT_DOUBLE_EQ(c.position->x, 97 / 1.25);
  EXPECT_DOUBLE_EQ(c.position->y, 108 / 1.25);
  EXPECT_FALSE(c.resizable);
  EXPECT_TRUE(c.transparent);
  EXPECT_FALSE(c.decorations);
  EXPECT_FALSE(c.shadow);
  EXPECT_TRUE(c.always_on_top);
  EXPECT_FALSE(c.always_on_bottom);
  EXPECT_TRUE(c.focus);
  EXPECT_TRUE(c.skip_taskbar);
  EXPECT_TRUE(c.visible);
  EXPECT_TRUE(c.minimizable && c.maximizable && c.closable);
  EXPECT_EQ(c.init_scripts,
            std::vector<std::string>{
                R"(window.__QUILLORIN_DIALOG__ = { label: "settings-dialog-tool-1", kind: "history", mode: null, )"
                R"(placement: "below" }; window.__QUILLORIN_DOCK__ = { x: 97, y: 108, scale: 1.25, edge: "below", )"
                R"(barX: 60, barY: 20, barW: 400, barH: 80 };)"});
  // The absence of SetPosition and Show matters: the window is created visible and already in
  // place, so it does not appear somewhere else first and then jump.
  EXPECT_EQ(w->ops(), std::vector<WindowOp>{WindowOp::SetFocus});
  // Converting the logical position back must give the same whole pixels, otherwise the window
  // would sit beside the dock point its page was told.
  EXPECT_EQ(w->state().outer_position, (PhysicalPosition{97, 108}));
}

// Size and gap both scale: 260 x 440 becomes 390 x 660 and the gap 6 becomes 9. Centring gives x =
// 700 + (240 - 390) / 2 = 625. The settings window gets the dialog global but no dock global.
TEST_F(DialogFlow, SettingsWindowAtScaleOnePointFive) {
  add_bar({700, 1040, 240, 39, 0, 0, 1920, 1080, 1.5});
  ASSERT_TRUE(open_or_focus_dialog(app_, "settings-dialog", "main", std::nullopt, 260, 440, std::nullopt).ok());
  auto w = app_.fake_window("settings-dialog");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->state().outer_size, (PhysicalSize{390, 660}));
  // Above the bar with a gap of 9: 1040 - 9 - 660.
  EXPECT_EQ(w->state().outer_position, (PhysicalPosition{625, 371}));
  ASSERT_EQ(w->config().init_scripts.size(), 1u);
  EXPECT_EQ(
      w->config().init_scripts[0],
      R"(window.__QUILLORIN_DIALOG__ = { label: "settings-dialog", kind: "main", mode: null, placement: "above" };)");
}

// A second open for a label that already has a window must not rebuild, move or resize it,
// whatever kind, mode and size are passed this time.
TEST_F(DialogFlow, ExistingWindowIsOnlyShownAndFocused) {
  add_bar(kDockedBar);
  ASSERT_TRUE(
      open_or_focus_dialog(app_, "settings-dialog-tool-2", "language", std::string("output"), 260, 470, 1).ok());
  auto w = app_.fake_window("settings-dialog-tool-2");
  const auto first_state = w->state();
  (void)w->take_requests();
  // With the bar refusing its position, any attempt to measure it would make the open fail.
  // Success below shows that the existing window is found before the bar is touched.
  app_.fake_window("floating-bar")->fail_for_testing(WindowOp::OuterPosition, "no bar now");
  w->fail_for_testing(WindowOp::Show, "cannot show");

  ASSERT_TRUE(open_or_focus_dialog(app_, "settings-dialog-tool-2", "theme", std::nullopt, 900, 900, 2).ok());
  // The refused Show is not reported and does not keep the focus request from being made.
  EXPECT_EQ(w->ops(), std::vector<WindowOp>{WindowOp::SetFocus});
  EXPECT_EQ(app_.created_windows().size(), 2u);
  EXPECT_EQ(w->state().outer_position, first_state.outer_position);
  EXPECT_EQ(w->state().outer_size, first_state.outer_size);
  // The script is still the one from creation, so the page keeps kind "language" even though
  // "theme" was asked for.
  EXPECT_NE(w->config().init_scripts.at(0).find(R"(kind: "language", mode: "output")"), std::string::npos);
}

// The framework's error text reaches the caller unchanged, and no window stays registered under
// the label, so a later open starts from nothing.
TEST_F(DialogFlow, BuildFailureIsTheFrameworkText) {
  add_bar(kDockedBar);
  app_.fail_window_creation_for_testing("window creation refused");
  auto r = open_or_focus_dialog(app_, "settings-dialog", "main", std::nullopt, 260, 440, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "window creation refused");
  EXPECT_FALSE(app_.get_window("settings-dialog"));
}

// Docking accepts tool labels only: the settings label is valid for opening but refused here.
// Neither failure may emit, since a page would then be told of a dock that never happened.
TEST_F(DialogFlow, DockValidatesTheLabelAndTheWindow) {
  add_bar(kDockedBar);
  auto settings = dock_tool_dialog_to_bar(app_, "settings-dialog");
  ASSERT_FALSE(settings.ok());
  EXPECT_EQ(settings.error(), "Invalid tool dialog label");
  auto missing = dock_tool_dialog_to_bar(app_, "settings-dialog-tool-3");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Tool dialog is not available");
  EXPECT_TRUE(app_.emits().empty());
}

// The page must know its dock point by the time its window moves. The expected place comes from
// the bar: x = 880 + (160 - 260) / 2 = 830 and y = 1054 - 6 - 280 = 768.
TEST_F(DialogFlow, DockEmitsBeforeItMoves) {
  add_bar(kDockedBar);
  auto tool = add_window("settings-dialog-tool-1", {5, 5}, {260, 280}, std::nullopt, 1.0);
  std::optional<PhysicalPosition> seen_at_emit;
  // The listener runs during the emit, so it captures where the window stood at that moment. Still
  // being at 5, 5 proves the order, which the final state alone could not show.
  app_.listen(kDialogDockedEvent, [&](const core::Json&) { seen_at_emit = tool->state().outer_position; });

  ASSERT_TRUE(dock_tool_dialog_to_bar(app_, "settings-dialog-tool-1").ok());
  EXPECT_EQ(seen_at_emit, (PhysicalPosition{5, 5}));
  EXPECT_EQ(tool->state().outer_position, (PhysicalPosition{830, 768}));
  EXPECT_EQ(docked_payloads(),
            std::vector<std::string>{R"({"label":"settings-dialog-tool-1","x":830,"y":768,"scale":1.0,"edge":"above",)"
                                     R"("barX":880,"barY":1054,"barW":160,"barH":26})"});
  // The project's own compact writer must give the same text as dump(), including the 1.0 and the
  // key order.
  EXPECT_EQ(core::write_json_compact(app_.emits().at(0).payload),
            R"({"label":"settings-dialog-tool-1","x":830,"y":768,"scale":1.0,"edge":"above","barX":880,"barY":1054,)"
            R"("barW":160,"barH":26})");
}

// Follows the order inside docking: read the size, emit, then move. A failure at any of these
// steps returns that step's text and leaves the window where it was.
TEST_F(DialogFlow, DockFailuresLeaveTheWindowInPlace) {
  add_bar(kDockedBar);
  auto tool = add_window("settings-dialog-tool-2", {5, 5}, {260, 280}, std::nullopt, 1.0);
  app_.fail_emits_for_testing("emit refused");
  auto emit_failed = dock_tool_dialog_to_bar(app_, "settings-dialog-tool-2");
  ASSERT_FALSE(emit_failed.ok());
  EXPECT_EQ(emit_failed.error(), "emit refused");
  EXPECT_EQ(tool->state().outer_position, (PhysicalPosition{5, 5}));
  app_.fail_emits_for_testing(std::nullopt);

  // The size is needed to compute the dock point, so this failure comes before the emit. That is
  // why only one event is counted at the end, after the third attempt.
  tool->fail_for_testing(WindowOp::OuterSize, "size unknown");
  auto size_failed = dock_tool_dialog_to_bar(app_, "settings-dialog-tool-2");
  ASSERT_FALSE(size_failed.ok());
  EXPECT_EQ(size_failed.error(), "size unknown");
  tool->fail_for_testing(WindowOp::OuterSize, std::nullopt);

  tool->fail_for_testing(WindowOp::SetPosition, "move refused");
  auto move_failed = dock_tool_dialog_to_bar(app_, "settings-dialog-tool-2");
  ASSERT_FALSE(move_failed.ok());
  EXPECT_EQ(move_failed.error(), "move refused");
  EXPECT_EQ(docked_payloads().size(), 1u);  // the event of the last attempt went out
}

// A window taller than the room beside the bar is moved but not shrunk. There are 310 px below the
// bar and 250 above, so the edge is still reported as "below" although the window ends up covering
// the bar. x = 320 + (160 - 260) / 2 = 270.
TEST_F(DialogFlow, DockKeepsATooTallWindowsSize) {
  add_bar({320, 250, 160, 40, 0, 0, 800, 600, 1.0});
  auto tool = add_window("settings-dialog-tool-1", {0, 0}, {260, 700}, std::nullopt, 1.0);
  ASSERT_TRUE(dock_tool_dialog_to_bar(app_, "settings-dialog-tool-1").ok());
  // More room below than above: against the bottom margin (Y = max(8, 592 - 700) = 8), over the bar.
  EXPECT_EQ(tool->state().outer_position, (PhysicalPosition{270, 8}));
  EXPECT_EQ(tool->state().outer_size, (PhysicalSize{260, 700}));
  EXPECT_NE(docked_payloads().at(0).find(R"("edge":"below")"), std::string::npos);
}

// The bar is present, so the error can only come from the settings window, which this call expects
// to exist and does not create.
TEST_F(DialogFlow, ReflowWithoutSettingsWindow) {
  add_bar(kDockedBar);
  auto r = show_settings_and_reflow_tools(app_, {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Settings window is not available");
}

// With no tools to place, the call still docks the settings and reports both the old and the new
// position. The new one is x = 830 and y = 1054 - 6 - 440 = 608.
TEST_F(DialogFlow, ReflowWithEmptyListsPlacesAndShowsTheSettings) {
  add_bar(kDockedBar);
  auto settings = add_window("settings-dialog", {3, 4}, {260, 440}, std::nullopt, 1.0);
  auto s = settings->state();
  s.visible = false;
  settings->set_state_for_testing(s);

  auto r = show_settings_and_reflow_tools(app_, {}, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->to_json().dump(),
            R"({"barMonitorX":0,"barMonitorY":0,"previousSettingsX":3,"previousSettingsY":4,"settingsX":830,)"
            R"("settingsY":608,"attachedToolCount":0})");
  // The move comes before Show, so a hidden settings window does not appear at its old place
  // first.
  EXPECT_EQ(settings->ops(), (std::vector<WindowOp>{WindowOp::SetPosition, WindowOp::Show}));
  EXPECT_TRUE(settings->state().visible);
  // Its shell is told its new dock point before the move.
  EXPECT_EQ(docked_payloads(true),
            std::vector<std::string>{R"({"label":"settings-dialog","x":830,"y":608,"scale":1.0,"edge":"free",)"
                                     R"("barX":880,"barY":1054,"barW":160,"barH":26})"});
}

// Placement avoids dialogs already on screen. The first tool covers y 328 to 758, which ends at
// the 6 px gap above the bar, so each new window must go beside it or beyond it.
TEST_F(DialogFlow, NewToolsAndTheRevealedSettingsGoClearOfTheDialogsOnScreen) {
  add_bar({510, 764, 260, 36, 0, 0, 1280, 800, 1.0});
  // A detached tool where the bar's dialogs go (bottom 6 px above the bar, centred on it).
  auto detached = add_window("settings-dialog-tool-1", {510, 328}, {260, 430}, std::nullopt, 1.0);
  // Its natural place would be 510, 553 (764 - 6 - 205), inside the first tool. It moves right by
  // that tool's width and a gap: 510 + 260 + 6 = 776, at the same y.
  ASSERT_TRUE(open_or_focus_dialog(app_, "settings-dialog-tool-2", "hotkeys", std::nullopt, 260, 205, 2).ok());
  auto second = app_.fake_window("settings-dialog-tool-2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->state().outer_position, (PhysicalPosition{776, 553})) << "to the right of the first";
  // Docking again must not treat the window's own present rectangle as an obstacle, or it would be
  // pushed off the place it already holds.
  ASSERT_TRUE(dock_tool_dialog_to_bar(app_, "settings-dialog-tool-2").ok());
  EXPECT_EQ(second->state().outer_position, (PhysicalPosition{776, 553})) << "docked where it opened";

  // The settings shown again beside the bar go clear of both (left of the first), and a tool
  // still attached goes around them clear of the detached ones.
  auto settings = add_window("settings-dialog", {510, 318}, {260, 440}, std::nullopt, 1.0);
  auto third = add_window("settings-dialog-tool-3", {0, 0}, {260, 150}, std::nullopt, 1.0);
  // The settings want 510, 318 but the right and the middle are taken, so they go left: 510 - 6 -
  // 260 = 244. The third tool goes above them at 318 - 6 - 150 = 162. The two tools named in both
  // lists count as detached and act only as obstacles.
  auto r = show_settings_and_reflow_tools(
      app_, {"settings-dialog-tool-1", "settings-dialog-tool-2", "settings-dialog-tool-3"},
      {"settings-dialog-tool-1", "settings-dialog-tool-2"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(settings->state().outer_position, (PhysicalPosition{244, 318}));
  EXPECT_EQ(third->state().outer_position, (PhysicalPosition{244, 162}));
  EXPECT_EQ(detached->state().outer_position, (PhysicalPosition{510, 328}));
}

// The settings go first and the tools are then fitted around them, each avoiding those placed
// before it. The order of the label list decides who gets which place, not the tool number. The
// settings label in the list is ignored, which leaves a count of 3.
TEST_F(DialogFlow, ReflowPlacesAttachedToolsAroundTheSettings) {
  add_bar({880, 600, 160, 26, 0, 0, 1920, 1080, 1.0});
  auto settings = add_window("settings-dialog", {0, 0}, {260, 200}, std::nullopt, 1.0);
  auto t1 = add_window("settings-dialog-tool-1", {0, 0}, {260, 150}, std::nullopt, 1.0);
  auto t2 = add_window("settings-dialog-tool-2", {0, 0}, {260, 150}, std::nullopt, 1.0);
  auto t3 = add_window("settings-dialog-tool-3", {0, 0}, {260, 150}, std::nullopt, 1.0);

  auto r = show_settings_and_reflow_tools(
      app_, {"settings-dialog-tool-3", "settings-dialog", "settings-dialog-tool-1", "settings-dialog-tool-2"}, {});
  ASSERT_TRUE(r.ok()) << r.error();
  // Settings above the bar at 830, 394; tools above it, to its right, to its left in list order.
  EXPECT_EQ(settings->state().outer_position, (PhysicalPosition{830, 394}));
  // Above the settings: 394 - 6 - 150 = 238. The next two take 830 + 260 + 6 = 1096 on the right
  // and 830 - 6 - 260 = 564 on the left.
  EXPECT_EQ(t3->state().outer_position, (PhysicalPosition{830, 238}));
  EXPECT_EQ(t1->state().outer_position, (PhysicalPosition{1096, 394}));
  EXPECT_EQ(t2->state().outer_position, (PhysicalPosition{564, 394}));
  EXPECT_EQ(r->attached_tool_count, 3);
  const auto payloads = docked_payloads();
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0], R"({"label":"settings-dialog-tool-3","x":830,"y":238,"scale":1.0,"edge":"free",)"
                         R"("barX":880,"barY":600,"barW":160,"barH":26})");
  // The settings are shown last, after the tools have been placed.
  EXPECT_EQ(settings->ops().back(), WindowOp::Show);
}

// Labels that are detached, not open or not a tool are passed over without an error. A label
// listed twice is placed and counted twice, so tool-2 alone gives a count of 2.
TEST_F(DialogFlow, ReflowSkipsDetachedMissingAndForeignLabelsAndPlacesDuplicatesTwice) {
  add_bar({880, 600, 160, 26, 0, 0, 1920, 1080, 1.0});
  add_window("settings-dialog", {0, 0}, {260, 200}, std::nullopt, 1.0);
  auto t1 = add_window("settings-dialog-tool-1", {1, 1}, {260, 150}, std::nullopt, 1.0);
  auto t2 = add_window("settings-dialog-tool-2", {2, 2}, {260, 150}, std::nullopt, 1.0);

  auto r = show_settings_and_reflow_tools(app_,
                                          {"settings-dialog-tool-1", "floating-bar", "settings-dialog-tool-3",
                                           "settings-dialog-tool-2", "settings-dialog-tool-2"},
                                          {"settings-dialog-tool-1"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->attached_tool_count, 2);
  EXPECT_TRUE(t1->ops().empty());
  EXPECT_EQ(t1->state().outer_position, (PhysicalPosition{1, 1}));
  // The second placement of tool-2 avoids its first.
  EXPECT_EQ(t2->ops(), (std::vector<WindowOp>{WindowOp::SetPosition, WindowOp::SetPosition}));
  // The first round puts tool-2 at 830, 238, as its first event shows. The second takes the next
  // place, right of the settings, and that is where the window stays.
  EXPECT_EQ(t2->state().outer_position, (PhysicalPosition{1096, 394}));
  const auto payloads = docked_payloads();
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_NE(payloads[0].find(R"("x":830,"y":238)"), std::string::npos);
}

// Nothing is rolled back on a failure: windows placed before it keep their new positions, later
// tools are not touched, and the settings stay unshown because Show comes after the tools.
TEST_F(DialogFlow, ReflowStopsAtTheFirstFailure) {
  add_bar({880, 600, 160, 26, 0, 0, 1920, 1080, 1.0});
  auto settings = add_window("settings-dialog", {0, 0}, {260, 200}, std::nullopt, 1.0);
  auto t1 = add_window("settings-dialog-tool-1", {1, 1}, {260, 150}, std::nullopt, 1.0);
  auto t2 = add_window("settings-dialog-tool-2", {2, 2}, {260, 150}, std::nullopt, 1.0);
  auto t3 = add_window("settings-dialog-tool-3", {3, 3}, {260, 150}, std::nullopt, 1.0);
  t2->fail_for_testing(WindowOp::SetPosition, "move refused");

  auto r = show_settings_and_reflow_tools(
      app_, {"settings-dialog-tool-1", "settings-dialog-tool-2", "settings-dialog-tool-3"}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "move refused");
  EXPECT_EQ(settings->ops(), std::vector<WindowOp>{WindowOp::SetPosition});  // moved, not shown
  EXPECT_EQ(t1->state().outer_position, (PhysicalPosition{830, 238}));
  EXPECT_EQ(t2->state().outer_position, (PhysicalPosition{2, 2}));
  EXPECT_TRUE(t3->ops().empty());
  EXPECT_EQ(docked_payloads().size(), 2u);  // tool-2 was told before its move failed
}

// The settings window exists from the start, so the first error is the missing bar's. In the
// second part the placement succeeds and only the final Show fails; unlike when opening an
// existing dialog, that error is returned.
TEST_F(DialogFlow, ReflowBarAndSettingsFailures) {
  auto settings = add_window("settings-dialog", {0, 0}, {260, 200}, std::nullopt, 1.0);
  auto no_bar = show_settings_and_reflow_tools(app_, {}, {});
  ASSERT_FALSE(no_bar.ok());
  EXPECT_EQ(no_bar.error(), "Main window not found");
  add_bar(kDockedBar);
  settings->fail_for_testing(WindowOp::Show, "show refused");
  auto show_failed = show_settings_and_reflow_tools(app_, {}, {});
  ASSERT_FALSE(show_failed.ok());
  EXPECT_EQ(show_failed.error(), "show refused");
}

// Hiding or closing a dialog that is not open counts as success, so callers need not check first.
// A label outside the dialog set is still an error, which keeps the bar from being closed this
// way.
TEST_F(DialogFlow, HideAndClose) {
  EXPECT_TRUE(hide_settings_dialog_instance(app_).ok());
  EXPECT_TRUE(close_settings_dialog_instance(app_, "settings-dialog-tool-2").ok());
  auto invalid = close_settings_dialog_instance(app_, "floating-bar");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), "Invalid dialog label");

  auto settings = add_window("settings-dialog", {0, 0}, {260, 200}, std::nullopt, 1.0);
  ASSERT_TRUE(hide_settings_dialog_instance(app_).ok());
  EXPECT_FALSE(settings->state().visible);
  settings->fail_for_testing(WindowOp::Hide, "hide refused");
  auto hide_failed = hide_settings_dialog_instance(app_);
  ASSERT_FALSE(hide_failed.ok());
  EXPECT_EQ(hide_failed.error(), "hide refused");

  add_window("settings-dialog-tool-2", {0, 0}, {260, 200}, std::nullopt, 1.0);
  ASSERT_TRUE(close_settings_dialog_instance(app_, "settings-dialog-tool-2").ok());
  EXPECT_FALSE(app_.get_window("settings-dialog-tool-2"));
}

// One window refusing to close must not stop the rest. The settings stay registered after the
// refusal while both tools go, the tool that was never opened is passed over, and the bar receives
// no request at all.
TEST_F(DialogFlow, CloseAllClosesWhatExistsAndDiscardsErrors) {
  auto bar = add_window("floating-bar", {0, 0}, {160, 26}, std::nullopt, 1.0);
  auto settings = add_window("settings-dialog", {0, 0}, {260, 200}, std::nullopt, 1.0);
  add_window("settings-dialog-tool-1", {0, 0}, {260, 200}, std::nullopt, 1.0);
  add_window("settings-dialog-tool-3", {0, 0}, {260, 200}, std::nullopt, 1.0);
  settings->fail_for_testing(WindowOp::Close, "close refused");
  close_all_settings_dialogs(app_);
  EXPECT_TRUE(app_.get_window("settings-dialog"));
  EXPECT_FALSE(app_.get_window("settings-dialog-tool-1"));
  EXPECT_FALSE(app_.get_window("settings-dialog-tool-3"));
  EXPECT_TRUE(app_.get_window("floating-bar"));
  EXPECT_TRUE(bar->ops().empty());
}

}  // namespace
}  // namespace quillorin::dialog
