// The bar window functions over the simulated desktop.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/env.h"
#include "dialog/bar_window.h"
#include "framework/testing/fake_app.h"
#include "platform/testing/sim_desktop.h"
#include "state/app_state.h"

namespace quillorin::dialog {
namespace {

using platform::kSFalse;
using platform::kSOk;
using platform::Rect;
using platform::WindowHandle;
using platform::testing::SimDesktop;

constexpr Rect kMonitor1{0, 0, 1920, 1080};
// The third and fourth numbers are the right and bottom edges, not a size: this monitor begins at
// x = 1920, where the first one ends.
constexpr Rect kMonitor2{1920, 0, 3840, 1080};

// Sets only what the search looks at first, the class and the rectangle; the window stays visible
// unless a case changes that.
SimDesktop::SimWindow taskbar(Rect rect, std::string cls = "Shell_TrayWnd") {
  SimDesktop::SimWindow w;
  w.class_name = std::move(cls);
  w.rect = rect;
  return w;
}

// The desktop records its calls as text, so a match covers the whole string, arguments included.
bool contains(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

TEST(EffectiveWorkBottom, ReservedPanelAnswersTheWorkAreaWithoutLookingAtWindows) {
  SimDesktop d;
  // The work area ends 40 above the monitor's bottom, so space is already reserved and 1040 is the
  // answer. A search would have found the window below and answered 1000, its top edge.
  d.add_monitor(kMonitor1, {0, 0, 1920, 1040});
  d.add_window(7, taskbar({0, 1000, 1920, 1080}));
  EXPECT_EQ(get_effective_work_bottom(d, 100, 100), 1040);
  EXPECT_FALSE(contains(d.calls(), "EnumWindows"));
}

// The bar's margin poll asks about three times a second; while the desktop's layout stays put
// the answer is kept, and any move of the generation (or none to tell) asks the desktop again.
TEST(EffectiveWorkBottom, TheCacheAsksAgainOnlyWhenTheLayoutMoved) {
  SimDesktop d;
  // The work area equals the monitor, so nothing is reserved and the answer has to come from the
  // window search.
  d.add_monitor(kMonitor1, kMonitor1);
  d.add_window(7, taskbar({0, 1040, 1920, 1080}));
  WorkBottomCache cache;
  d.set_layout_generation(1);
  EXPECT_EQ(cache.get(d, 10, 10), 1040);
  // Empties the call log, so the next check sees only what the second get did.
  d.take_calls();
  EXPECT_EQ(cache.get(d, 10, 10), 1040);
  EXPECT_TRUE(d.take_calls().empty());

  d.remove_window(7);
  // The cache is tied to the point as well as to the generation: x moves from 10 to 1919 while the
  // generation stays 1, and the removed taskbar gives the monitor's bottom, 1080.
  EXPECT_EQ(cache.get(d, 1919, 10), 1080);  // another point is asked for itself
  d.add_window(8, taskbar({0, 1000, 1920, 1080}));
  d.set_layout_generation(2);
  // Same point but a new generation, so the kept 1080 gives way to the top of the new taskbar.
  EXPECT_EQ(cache.get(d, 1919, 10), 1000);
  EXPECT_FALSE(d.take_calls().empty());

  // Without a generation nothing shows that a kept answer still holds, so both gets search again,
  // which makes two enumerations.
  d.set_layout_generation(std::nullopt);
  EXPECT_EQ(cache.get(d, 1919, 10), 1000);
  EXPECT_EQ(cache.get(d, 1919, 10), 1000);
  const auto calls = d.take_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "EnumWindows"), 2);
}

TEST(EffectiveWorkBottom, TaskbarSearchTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<WindowHandle, SimDesktop::SimWindow>> windows;
    std::int32_t x, y;
    std::int32_t out;
  };
  SimDesktop::SimWindow hidden = taskbar({0, 1040, 1920, 1080});
  hidden.visible = false;
  // The window is listed and visible, but reading its rectangle fails; it must be passed over and
  // not end in an error.
  SimDesktop::SimWindow no_rect = taskbar({0, 1040, 1920, 1080});
  no_rect.rect_fails = true;
  // A taskbar counts for the monitor that holds its centre. One spanning 0 to 3840 has its centre
  // at x = 1920, which belongs to the second monitor, so the first answers its own bottom, 1080,
  // and the second 1040.
  const std::vector<Case> cases = {
      {"auto-hide taskbar at the bottom", {{7, taskbar({0, 1040, 1920, 1080})}}, 10, 10, 1040},
      {"secondary taskbar class", {{7, taskbar({0, 1030, 1920, 1080}, "Shell_SecondaryTrayWnd")}}, 10, 10, 1030},
      {"no taskbar: the monitor bottom", {}, 10, 10, 1080},
      {"another monitor's taskbar is not taken", {{7, taskbar({1920, 1040, 3840, 1080})}}, 10, 10, 1080},
      {"the same taskbar for its own monitor", {{7, taskbar({1920, 1040, 3840, 1080})}}, 2000, 10, 1040},
      {"spanning both: its centre decides (not the first)", {{7, taskbar({0, 1040, 3840, 1080})}}, 10, 10, 1080},
      {"spanning both: its centre decides (the second)", {{7, taskbar({0, 1040, 3840, 1080})}}, 2000, 10, 1040},
      {"hidden taskbar", {{7, hidden}}, 10, 10, 1080},
      {"class compared case-sensitively", {{7, taskbar({0, 1040, 1920, 1080}, "shell_traywnd")}}, 10, 10, 1080},
      {"no class name", {{7, taskbar({0, 1040, 1920, 1080}, "")}}, 10, 10, 1080},
      {"window rectangle unreadable", {{7, no_rect}}, 10, 10, 1080},
      {"zero height", {{7, taskbar({0, 1080, 1920, 1080})}}, 10, 10, 1080},
      {"taskbar on the top edge", {{7, taskbar({0, 0, 1920, 40})}}, 10, 10, 1080},
      {"first in enumeration order decides",
       {{7, hidden}, {8, taskbar({0, 1050, 1920, 1080})}, {9, taskbar({0, 1000, 1920, 1080})}},
       10,
       10,
       1050},
      {"a point outside every monitor takes the nearest", {{7, taskbar({1920, 1040, 3840, 1080})}}, 9000, -500, 1040},
  };
  for (const Case& c : cases) {
    // Each case gets a new desktop. Neither monitor reserves any space, so every answer depends on
    // the windows, and the order in which they are added is the order of enumeration.
    SimDesktop d;
    d.add_monitor(kMonitor1, kMonitor1);
    d.add_monitor(kMonitor2, kMonitor2);
    for (const auto& [h, w] : c.windows) d.add_window(h, w);
    EXPECT_EQ(get_effective_work_bottom(d, c.x, c.y), c.out) << c.name;
  }
}

TEST(EffectiveWorkBottom, EnumerationStopsAtTheTaskbarFound) {
  SimDesktop d;
  d.add_monitor(kMonitor1, kMonitor1);
  d.add_window(7, taskbar({0, 1040, 1920, 1080}));
  d.add_window(8, taskbar({0, 1000, 1920, 1080}));
  EXPECT_EQ(get_effective_work_bottom(d, 0, 0), 1040);
  // Had the enumeration gone on, the visibility of window 8 would have been asked for and logged.
  // The first match decides, even though the later taskbar reaches higher.
  EXPECT_FALSE(contains(d.calls(), "IsWindowVisible(8)"));
}

TEST(MonitorWorkArea, BottomsAndFailures) {
  SimDesktop d;
  const auto m = d.add_monitor(kMonitor1, {0, 0, 1920, 1040});
  // The pair is the bottom of the work area followed by the bottom of the monitor.
  EXPECT_EQ(get_monitor_work_area(d, 5, 5), (std::array<std::int32_t, 2>{1040, 1080}));
  d.fail_monitor_info(m, true);
  // The two functions report failure differently: the pair falls back to zeros, the single value
  // to -1. A desktop without monitors gives the same answers as an unreadable one.
  EXPECT_EQ(get_monitor_work_area(d, 5, 5), (std::array<std::int32_t, 2>{0, 0}));
  EXPECT_EQ(get_effective_work_bottom(d, 5, 5), -1);
  SimDesktop none;
  EXPECT_EQ(get_effective_work_bottom(none, 5, 5), -1);
  EXPECT_EQ(get_monitor_work_area(none, 5, 5), (std::array<std::int32_t, 2>{0, 0}));
}

// The bar (and a dialog carrying the same title) as real windows of the fake app and the desktop.
class BarWindow : public ::testing::Test {
 protected:
  // The dialog is created and added before the bar, so code that took the first window it met
  // would change the wrong one, and the tests would notice.
  void SetUp() override {
    framework::WindowConfig dialog;
    dialog.label = "settings-dialog";
    ASSERT_TRUE(app_.create_window(dialog).ok());
    framework::WindowConfig bar;
    bar.label = "floating-bar";
    ASSERT_TRUE(app_.create_window(bar).ok());
    bar_ = app_.get_window("floating-bar")->native_handle();
    dialog_ = app_.get_window("settings-dialog")->native_handle();
    ASSERT_NE(bar_, 0u);
    SimDesktop::SimWindow w;
    // Both windows belong to the current process, which is what makes them count as our own when
    // the foreground is handed back.
    w.process_id = desktop_.current_process_id();
    // Starts with other bits set, so that a change which overwrites the whole style instead of one
    // bit becomes visible.
    w.ex_style = 0x00000088u;
    desktop_.add_window(dialog_, w);
    desktop_.add_window(bar_, w);
  }

  // The fake app hands out the handles, so the expected call texts have to be put together at run
  // time.
  std::string h(WindowHandle w) const { return std::to_string(w); }

  // Declared before app_, which is constructed with a reference to it; members are built in the
  // order of their declaration.
  core::Env env_;
  framework::testing::FakeApp app_{env_};
  SimDesktop desktop_;
  std::shared_ptr<state::AppState> state_ = state::AppState::create();
  WindowHandle bar_ = 0;
  WindowHandle dialog_ = 0;
};

TEST_F(BarWindow, NoActivateSetsAndClearsOnlyItsBitOnTheBar) {
  set_no_activate(app_, desktop_, true);
  // 0x00000088 with the bit 0x08000000 added gives 0x08000088; clearing that bit later leads back
  // to the starting value.
  EXPECT_EQ(desktop_.window(bar_)->ex_style, 0x08000088u);
  EXPECT_EQ(desktop_.window(dialog_)->ex_style, 0x00000088u);
  EXPECT_TRUE(contains(desktop_.calls(), "SetWindowPos(" + h(bar_) + ",None,0,0,0,0,0x37)"));

  set_no_activate(app_, desktop_, false);
  EXPECT_EQ(desktop_.window(bar_)->ex_style, 0x00000088u);
  (void)desktop_.take_calls();
  set_no_activate(app_, desktop_, false);  // never had it: unchanged apart from the frame refresh
  EXPECT_EQ(desktop_.window(bar_)->ex_style, 0x00000088u);
  // Even with nothing to clear, the style is read, written back and the frame refreshed, in this
  // order and with no further calls.
  EXPECT_EQ(desktop_.calls(),
            (std::vector<std::string>{"GetWindowLong(" + h(bar_) + ")", "SetWindowLong(" + h(bar_) + ",0x88)",
                                      "SetWindowPos(" + h(bar_) + ",None,0,0,0,0,0x37)"}));
}

TEST_F(BarWindow, WithoutTheBarNothingIsTouched) {
  // Only the app's window goes; the bar's entry on the simulated desktop stays. The functions find
  // the bar through the app by its label, so without it they make no desktop call at all.
  ASSERT_TRUE(app_.get_window("floating-bar")->destroy().ok());
  set_no_activate(app_, desktop_, true);
  ensure_on_current_desktop(app_, desktop_, *state_);
  EXPECT_TRUE(desktop_.calls().empty());
  EXPECT_EQ(desktop_.window(dialog_)->ex_style, 0x00000088u);
}

TEST_F(BarWindow, EnsureOnCurrentDesktopTable) {
  constexpr WindowHandle kOther = 77;
  struct Case {
    const char* name;
    bool settings_open;
    bool bar_elsewhere;
    WindowHandle foreground;  // 1 stands for the bar itself
    // Results for the COM calls, the first four being the initialisation, the creation of the
    // manager, the on-desktop query and the reading of the desktop id. Empty braces keep the
    // defaults, under which the steps succeed.
    SimDesktop::ComResults com;
    // The complete call log in order, so an extra call fails a case just as a missing one does.
    std::vector<std::string> calls;
  };
  const std::string b = h(bar_);
  const std::string top = "SetWindowPos(" + b + ",Topmost,0,0,0,0,0x13)";
  const std::string on_current = "IsWindowOnCurrentVirtualDesktop(" + b + ")";
  // Two pairings hold throughout the table. Release appears exactly when the manager was created,
  // and CoUninitialize exactly when CoInitializeEx succeeded. S_FALSE is a success and must be
  // balanced, while a changed-mode failure must not be, although the manager is still used then. A
  // failed step in between ends the work but not the clean-up.
  const std::vector<Case> cases = {
      {"on the current desktop",
       false,
       false,
       kOther,
       {},
       {top, "CoInitializeEx", "CoCreateInstance", on_current, "Release", "CoUninitialize"}},
      {"settings open: no topmost step",
       true,
       false,
       kOther,
       {},
       {"CoInitializeEx", "CoCreateInstance", on_current, "Release", "CoUninitialize"}},
      {"elsewhere: moved to the foreground's desktop, topmost again",
       false,
       true,
       kOther,
       {},
       {top, "CoInitializeEx", "CoCreateInstance", on_current, "GetForegroundWindow", "GetWindowDesktopId(77)",
        "MoveWindowToDesktop(" + b + ",2)", top, "Release", "CoUninitialize"}},
      {"elsewhere with settings open: moved only",
       true,
       true,
       kOther,
       {},
       {"CoInitializeEx", "CoCreateInstance", on_current, "GetForegroundWindow", "GetWindowDesktopId(77)",
        "MoveWindowToDesktop(" + b + ",2)", "Release", "CoUninitialize"}},
      {"elsewhere, no foreground window",
       false,
       true,
       0,
       {},
       {top, "CoInitializeEx", "CoCreateInstance", on_current, "GetForegroundWindow", "Release", "CoUninitialize"}},
      {"elsewhere, the bar is the foreground",
       false,
       true,
       1,
       {},
       {top, "CoInitializeEx", "CoCreateInstance", on_current, "GetForegroundWindow", "Release", "CoUninitialize"}},
      {"desktop id unreadable",
       false,
       true,
       kOther,
       {kSOk, kSOk, kSOk, platform::kEFail, kSOk},
       {top, "CoInitializeEx", "CoCreateInstance", on_current, "GetForegroundWindow", "GetWindowDesktopId(77)",
        "Release", "CoUninitialize"}},
      {"on-desktop query fails",
       false,
       true,
       kOther,
       {kSOk, kSOk, platform::kEFail, kSOk, kSOk},
       {top, "CoInitializeEx", "CoCreateInstance", on_current, "Release", "CoUninitialize"}},
      {"manager unavailable",
       false,
       true,
       kOther,
       {kSOk, platform::kRegdbEClassNotReg, kSOk, kSOk, kSOk},
       {top, "CoInitializeEx", "CoCreateInstance", "CoUninitialize"}},
      {"COM already initialised: still uninitialised once",
       false,
       false,
       kOther,
       {kSFalse, kSOk, kSOk, kSOk, kSOk},
       {top, "CoInitializeEx", "CoCreateInstance", on_current, "Release", "CoUninitialize"}},
      {"thread in another apartment: left alone",
       false,
       false,
       kOther,
       {platform::kRpcEChangedMode, kSOk, kSOk, kSOk, kSOk},
       {top, "CoInitializeEx", "CoCreateInstance", on_current, "Release"}},
  };
  for (const Case& c : cases) {
    SimDesktop d;
    SimDesktop::SimWindow bar;
    // A bar that is elsewhere sits on desktop 1 while desktop 2 is the current one; otherwise both
    // are desktop 0.
    bar.desktop = SimDesktop::desktop_id(c.bar_elsewhere ? 1 : 0);
    d.add_window(bar_, bar);
    SimDesktop::SimWindow other;
    other.process_id = 9;
    d.add_window(kOther, other);
    d.set_foreground(c.foreground == 1 ? bar_ : c.foreground);
    d.set_current_desktop(SimDesktop::desktop_id(c.bar_elsewhere ? 2 : 0));
    d.set_com_results(c.com);
    if (c.bar_elsewhere) {
      // The window is copied, put on desktop 2 and added again under its handle, which replaces
      // the entry. The foreground window thus supplies the id the bar is moved to.
      auto o = *d.window(kOther);
      o.desktop = SimDesktop::desktop_id(2);
      d.add_window(kOther, o);
    }
    // The state is shared by all cases, unlike the desktop, so the flag has to be set for each of
    // them.
    state_->settings_open = c.settings_open;
    // The handle comes from app_, which knows the bar by its label, and is looked up on this
    // case's desktop, where it was registered above.
    ensure_on_current_desktop(app_, d, *state_);
    EXPECT_EQ(d.calls(), c.calls) << c.name;
  }
}

TEST_F(BarWindow, SettingsHandBackStateMachine) {
  constexpr WindowHandle kEditor = 50;
  constexpr WindowHandle kBrowser = 51;
  // Another process id than the desktop's own makes the editor and the browser count as foreign
  // windows.
  SimDesktop::SimWindow foreign;
  foreign.process_id = 9;
  desktop_.add_window(kEditor, foreign);
  desktop_.add_window(kBrowser, foreign);
  SettingsReturnTarget target;
  // Reading the log also empties it, so each call reports only the hand-backs since the log was
  // last taken.
  auto handed_back = [&] {
    auto calls = desktop_.take_calls();
    // rfind with position 0 can match only at the start, which makes this a prefix test that
    // ignores the handle in the text.
    return std::count_if(calls.begin(), calls.end(),
                         [](const std::string& c) { return c.rfind("SetForegroundWindow", 0) == 0; });
  };

  // Opening with another application in front remembers it; opening again changes nothing.
  desktop_.set_foreground(kEditor);
  set_settings_open(desktop_, *state_, target, true);
  EXPECT_EQ(target.peek(), kEditor);
  desktop_.set_foreground(kBrowser);
  // The flag is already set, so this is no change of state and the browser does not replace the
  // editor in the slot.
  set_settings_open(desktop_, *state_, target, true);
  EXPECT_EQ(target.peek(), kEditor);

  // Closing while our own window is in front hands the foreground back, once.
  desktop_.set_foreground(dialog_);
  (void)desktop_.take_calls();
  set_settings_open(desktop_, *state_, target, false);
  EXPECT_EQ(handed_back(), 1);
  EXPECT_EQ(desktop_.foreground_window(), kEditor);
  // The hand-back takes the handle out of the slot, so a later close cannot use it a second time.
  EXPECT_EQ(target.peek(), 0u);

  // Closing while already closed: nothing happens and the slot keeps its handle.
  remember_settings_return_target(desktop_, target);
  EXPECT_EQ(target.peek(), kEditor);
  desktop_.set_foreground(dialog_);
  set_settings_open(desktop_, *state_, target, false);
  EXPECT_EQ(handed_back(), 0);
  EXPECT_EQ(target.peek(), kEditor);

  // Opening while our own window is in front keeps the earlier content.
  set_settings_open(desktop_, *state_, target, true);
  // Our own window is in front and is never stored, so the editor remembered before the opening
  // remains the target.
  EXPECT_EQ(target.peek(), kEditor);

  // Closing while another application is in front: no foreground change, the handle is dropped.
  desktop_.set_foreground(kBrowser);
  (void)desktop_.take_calls();
  set_settings_open(desktop_, *state_, target, false);
  EXPECT_EQ(handed_back(), 0);
  EXPECT_EQ(target.peek(), 0u);

  // A remembered window that was closed meanwhile is not brought forward.
  desktop_.set_foreground(kEditor);
  // The previous close left the slot empty, so this opening stores the editor afresh before its
  // window is removed.
  set_settings_open(desktop_, *state_, target, true);
  desktop_.remove_window(kEditor);
  desktop_.set_foreground(dialog_);
  (void)desktop_.take_calls();
  set_settings_open(desktop_, *state_, target, false);
  EXPECT_EQ(handed_back(), 0);

  // No foreground window at all counts as another process.
  desktop_.set_foreground(kBrowser);
  set_settings_open(desktop_, *state_, target, true);
  // The slot holds the browser and its window still exists, so only the missing foreground window
  // can prevent the hand-back.
  desktop_.set_foreground(0);
  (void)desktop_.take_calls();
  set_settings_open(desktop_, *state_, target, false);
  EXPECT_EQ(handed_back(), 0);
  EXPECT_FALSE(state_->settings_open.load());
}

TEST_F(BarWindow, RememberTakesOnlyAnotherProcessesWindow) {
  SettingsReturnTarget target;
  remember_settings_return_target(desktop_, target);  // no foreground window
  EXPECT_EQ(target.peek(), 0u);
  // A window of our own process is turned down just like a missing one, and the slot stays at 0.
  desktop_.set_foreground(dialog_);
  remember_settings_return_target(desktop_, target);
  EXPECT_EQ(target.peek(), 0u);
  SimDesktop::SimWindow foreign;
  foreign.process_id = 9;
  desktop_.add_window(90, foreign);
  desktop_.set_foreground(90);
  state_->settings_open = true;  // not looked at
  remember_settings_return_target(desktop_, target);
  EXPECT_EQ(target.peek(), 90u);
}

TEST(AccentColor, ColorrefToHexOrNull) {
  // A COLORREF stores blue, green and red from high to low, the reverse of the hex text:
  // 0x00D77800 has blue D7, green 78 and red 00, which gives #0078d7. Zero is taken as no colour
  // and not as black.
  const struct {
    std::uint32_t colorref;
    std::optional<std::string> out;
  } cases[] = {
      {0x00D77800u, "#0078d7"},
      {0x000000FFu, "#ff0000"},
      {0x00FFFFFFu, "#ffffff"},
      {0, std::nullopt},
  };
  for (const auto& c : cases) {
    SimDesktop d;
    d.set_sys_color(platform::kColorHighlight, c.colorref);
    EXPECT_EQ(get_system_accent_color(d), c.out) << c.colorref;
  }
}

}  // namespace
}  // namespace quillorin::dialog
