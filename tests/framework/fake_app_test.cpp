/*
 * Checks the in-memory app on which code can run without a desktop. Windows are made from a
 * config, requests on them change a stored state and are written to a journal, and the resulting
 * events go to one handler, which may refuse a close. Failures, monitors and dialog answers are
 * set beforehand through the calls ending in _for_testing, and the tests then read results,
 * journal and events. The last test runs the window contract against the same class.
 */
#include "framework/testing/fake_app.h"

#include <gtest/gtest.h>

#include "support/app_capability.h"

namespace quillorin::framework::testing {
namespace {

using testing_support::with_app_capability;

// Gives size and position in logical units, so the physical values a test sees depend on the
// monitor's scale. Visibility and focus keep their defaults unless a test changes them.
WindowConfig dialog_config(std::string label) {
  WindowConfig c;
  c.label = std::move(label);
  c.width = 260;
  c.height = 440;
  c.position = LogicalPosition{100, 50};
  return c;
}

class FakeAppTest : public ::testing::Test {
 protected:
  core::Env env_;
  FakeApp app_{env_, with_app_capability()};
  std::vector<WindowEvent> events_;
  void SetUp() override {
    app_.set_window_event_handler([this](WindowEvent& e) { events_.push_back(e); });
  }
  // The label must equal cfg.label, since the fake window is looked up by it after creation. A
  // failed creation is reported without stopping the test.
  std::shared_ptr<FakeWindow> create(const WindowConfig& cfg, std::string_view label) {
    auto w = app_.create_window(cfg);
    EXPECT_TRUE(w.ok());
    return app_.fake_window(label);
  }
};

TEST_F(FakeAppTest, CreatesWindowsFromConfigAtTheMonitorScale) {
  Monitor m;
  m.name = "HiDPI";
  m.position = {1920, 0};
  m.size = {2560, 1440};
  m.scale_factor = 1.5;
  app_.set_monitors_for_testing({m});
  auto w = app_.create_window(dialog_config("settings-dialog"));
  ASSERT_TRUE(w.ok()) << w.error();
  // Logical values times the scale: 100 x 1.5 = 150 and 50 x 1.5 = 75, then 260 x 1.5 = 390 and
  // 440 x 1.5 = 660. The monitor's own origin at x = 1920 is not added.
  EXPECT_EQ((*w)->outer_position().value(), (PhysicalPosition{150, 75}));
  EXPECT_EQ((*w)->inner_size().value(), (PhysicalSize{390, 660}));
  EXPECT_DOUBLE_EQ((*w)->scale_factor().value(), 1.5);
  EXPECT_EQ((*w)->current_monitor().value()->name, "HiDPI");
  EXPECT_EQ(app_.get_window("settings-dialog"), *w);

  auto dup = app_.create_window(dialog_config("settings-dialog"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "a window with label `settings-dialog` already exists");
  auto unnamed = app_.create_window(dialog_config(""));
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error(), "a window needs a label");
  EXPECT_EQ(app_.windows().size(), 1u);
}

TEST_F(FakeAppTest, WindowCreationFailureIsInjectable) {
  app_.fail_window_creation_for_testing("platform refused");
  auto w = app_.create_window(dialog_config("settings-dialog"));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "platform refused");
  EXPECT_EQ(app_.get_window("settings-dialog"), nullptr);
  // nullopt lifts the failure. The same label then works, so the failed attempt had not claimed
  // it.
  app_.fail_window_creation_for_testing(std::nullopt);
  EXPECT_TRUE(app_.create_window(dialog_config("settings-dialog")).ok());
}

TEST_F(FakeAppTest, JournalsRequestsAndAppliesThem) {
  auto cfg = dialog_config("settings-dialog-tool-1");
  cfg.visible = false;
  auto w = create(cfg, "settings-dialog-tool-1");
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->show().ok());
  ASSERT_TRUE(w->set_focus().ok());
  ASSERT_TRUE(w->set_position({10, -20}).ok());
  ASSERT_TRUE(w->set_size({300, 200}).ok());
  ASSERT_TRUE(w->eval("window.x = 1;").ok());
  ASSERT_TRUE(w->emit("quillorin-dialog-docked", {{"x", 10}}).ok());
  ASSERT_TRUE(w->set_minimizable(false).ok());

  const std::vector<WindowOp> want = {WindowOp::Show, WindowOp::SetFocus, WindowOp::SetPosition,   WindowOp::SetSize,
                                      WindowOp::Eval, WindowOp::Emit,     WindowOp::SetMinimizable};
  EXPECT_EQ(w->ops(), want);
  EXPECT_EQ(w->evals(), std::vector<std::string>{"window.x = 1;"});
  auto s = w->state();
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.focused);
  EXPECT_FALSE(s.minimizable);
  EXPECT_EQ(s.outer_position, (PhysicalPosition{10, -20}));
  EXPECT_EQ(s.inner_size, (PhysicalSize{300, 200}));
  // The window's emit shows in the app's journal too, addressed to its label.
  auto emits = app_.emits();
  ASSERT_EQ(emits.size(), 1u);
  EXPECT_EQ(emits[0].target, "settings-dialog-tool-1");
  EXPECT_EQ(emits[0].payload["x"], 10);

  // Moved, Resized and Focused reach the handler, each once.
  std::vector<WindowEventKind> kinds;
  for (auto& e : events_) kinds.push_back(e.kind);
  EXPECT_EQ(kinds,
            (std::vector<WindowEventKind>{WindowEventKind::Focused, WindowEventKind::Moved, WindowEventKind::Resized}));
  EXPECT_EQ(events_[1].position, (PhysicalPosition{10, -20}));
}

TEST_F(FakeAppTest, LogicalRequestsUseTheWindowScale) {
  auto w = create(dialog_config("settings-dialog"), "settings-dialog");
  auto s = w->state();
  s.scale_factor = 1.25;
  s.outer_size = {110, 120};  // a 10 x 20 frame around the inner size
  s.inner_size = {100, 100};
  w->set_state_for_testing(s);
  ASSERT_TRUE(w->set_size_logical({260, 441}).ok());
  ASSERT_TRUE(w->set_position_logical({-3, 2.2}).ok());
  // Scale 1.25 gives 260 x 1.25 = 325 and 441 x 1.25 = 551.25, rounded to 551. The frame is kept
  // around the new inner size: 325 + 10 = 335 and 551 + 20 = 571.
  EXPECT_EQ(w->inner_size().value(), (PhysicalSize{325, 551}));
  EXPECT_EQ(w->outer_size().value(), (PhysicalSize{335, 571}));
  // Rounding goes to the nearest whole pixel, also below zero: -3 x 1.25 = -3.75 becomes -4, and
  // 2.2 x 1.25 = 2.75 becomes 3.
  EXPECT_EQ(w->outer_position().value(), (PhysicalPosition{-4, 3}));
}

TEST_F(FakeAppTest, FailuresAreInjectedPerOperation) {
  auto w = create(dialog_config("settings-dialog"), "settings-dialog");
  w->fail_for_testing(WindowOp::OuterSize, "size unavailable");
  w->fail_for_testing(WindowOp::SetPosition, "move refused");
  EXPECT_EQ(w->outer_size().error(), "size unavailable");
  EXPECT_EQ(w->set_position({1, 2}).error(), "move refused");
  // A failure is tied to one operation, so other reads and requests go on working. Reads such as
  // this one are not journaled either, which is why Show stands alone below.
  EXPECT_TRUE(w->outer_position().ok());
  EXPECT_TRUE(w->show().ok());
  EXPECT_EQ(w->ops(), std::vector<WindowOp>{WindowOp::Show});  // the failed request left no trace
  w->fail_for_testing(WindowOp::SetPosition, std::nullopt);
  EXPECT_TRUE(w->set_position({1, 2}).ok());
}

TEST_F(FakeAppTest, CloseAsksTheHandlerWhichMayRefuse) {
  // Replaces the handler from SetUp, so it has to record the events itself. The event comes by
  // reference, and setting prevent_close on it is how the handler refuses.
  app_.set_window_event_handler([this](WindowEvent& e) {
    events_.push_back(e);
    if (e.kind == WindowEventKind::CloseRequested && e.label == "floating-bar") e.prevent_close = true;
  });
  auto cfg = dialog_config("floating-bar");
  cfg.focus = false;
  auto bar = create(cfg, "floating-bar");
  auto dialog = create(dialog_config("settings-dialog"), "settings-dialog");

  // The ok here tells that the request was made, not that the window closed. The refusal shows in
  // request_close_for_testing returning false and in the window staying registered.
  ASSERT_TRUE(bar->close().ok());
  EXPECT_FALSE(bar->request_close_for_testing());
  EXPECT_NE(app_.get_window("floating-bar"), nullptr);
  EXPECT_FALSE(bar->state().destroyed);

  // Drops the events from the creations and the bar's refused closes, so the indexes below count
  // from the dialog's close.
  events_.clear();
  ASSERT_TRUE(dialog->close().ok());
  EXPECT_EQ(app_.get_window("settings-dialog"), nullptr);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].kind, WindowEventKind::CloseRequested);
  EXPECT_EQ(events_[1].kind, WindowEventKind::Destroyed);
  // The test's shared pointer outlives the window, and calls through it answer with an error.
  EXPECT_EQ(dialog->show().error(), "the window `settings-dialog` is closed");
  // The label is free again.
  EXPECT_TRUE(app_.create_window(dialog_config("settings-dialog")).ok());
}

TEST_F(FakeAppTest, DestroySkipsTheHandler) {
  auto w = create(dialog_config("settings-dialog"), "settings-dialog");
  // Leaves Destroyed as the one event to expect: destroy() sends no CloseRequested, so a handler
  // gets no chance to refuse.
  events_.clear();
  ASSERT_TRUE(w->destroy().ok());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].kind, WindowEventKind::Destroyed);
  EXPECT_EQ(app_.windows().size(), 0u);
  // created_windows() still counts a window after it is gone, unlike windows().
  EXPECT_EQ(app_.created_windows().size(), 1u);
}

TEST_F(FakeAppTest, FocusMovesBetweenWindows) {
  auto a = create(dialog_config("settings-dialog"), "settings-dialog");
  auto b = create(dialog_config("settings-dialog-tool-1"), "settings-dialog-tool-1");
  EXPECT_FALSE(a->is_focused().value());
  EXPECT_TRUE(b->is_focused().value());
  ASSERT_TRUE(a->set_focus().ok());
  EXPECT_TRUE(a->is_focused().value());
  EXPECT_FALSE(b->is_focused().value());
}

TEST_F(FakeAppTest, RunCreatesManifestWindowsThenRunsTheHook) {
  AppConfig cfg;
  WindowConfig bar;
  bar.label = "floating-bar";
  bar.visible = false;
  cfg.windows = {bar};
  FakeApp app(env_, cfg);
  bool saw_bar = false;
  app.set_setup_hook([&](App& a) -> core::Result<void> {
    // The hook runs after the windows in the config exist. The exit code it asks for becomes the
    // result of run().
    saw_bar = a.get_window("floating-bar") != nullptr;
    a.exit(0);
    return core::ok();
  });
  EXPECT_EQ(app.run(), 0);
  EXPECT_TRUE(saw_bar);
  EXPECT_FALSE(app.startup_failure());
}

TEST_F(FakeAppTest, RunFailsWhenTheHookFails) {
  app_.set_setup_hook([](App&) -> core::Result<void> { return core::err("tray refused"); });
  EXPECT_EQ(app_.run(), kStartupFailureExitCode);
  EXPECT_EQ(app_.startup_failure(), "Failed to setup app: error encountered during setup hook: tray refused");
}

TEST_F(FakeAppTest, TrayRecordsAndActsAsTheUser) {
  std::vector<std::string> chosen;
  TrayConfig cfg;
  cfg.tooltip = "Quillorin";
  cfg.menu = {{"show", "Show Quillorin"}, {"hide", "Hide Quillorin"}, {"quit", "Quit Quillorin"}};
  cfg.on_menu = [&](std::string_view id) { chosen.emplace_back(id); };
  auto tray = app_.create_tray(cfg);
  ASSERT_TRUE(tray.ok());
  auto fake = app_.trays().at(0);
  EXPECT_EQ(fake->menu().size(), 3u);
  EXPECT_EQ(fake->tooltip(), "Quillorin");
  EXPECT_TRUE(fake->choose_menu_item_for_testing("quit"));
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
  EXPECT_FALSE(fake->icon_event_for_testing({}));  // no icon handler set

  app_.fail_tray_creation_for_testing("no tray");
  EXPECT_EQ(app_.create_tray(cfg).error(), "no tray");
}

TEST_F(FakeAppTest, PluginsRecordAndKeepTheOpenerScope) {
  EXPECT_TRUE(app_.open_url("https://example.com").ok());
  // The opener scope admits https but not file. Below, a second registration of one plugin fails
  // and leaves the first in place.
  EXPECT_FALSE(app_.open_url("file:///etc/passwd").ok());
  EXPECT_TRUE(app_.register_plugin(Plugin::Updater).ok());
  EXPECT_FALSE(app_.register_plugin(Plugin::Updater).ok());
  EXPECT_TRUE(app_.has_plugin(Plugin::Updater));

  app_.set_save_dialog_answer_for_testing("/tmp/history.txt");
  std::optional<std::string> saved;
  // The answer arrives before the call returns, so saved can be read on the next line.
  app_.save_file_dialog("settings-dialog", {}, [&](core::Result<std::optional<std::string>> r) { saved = *r; });
  EXPECT_EQ(saved, "/tmp/history.txt");

  app_.fail_plugin_for_testing("message_dialog", "no display");
  std::string err;
  app_.message_dialog("", {}, [&](core::Result<std::string> r) { err = r.error(); });
  EXPECT_EQ(err, "no display");

  auto reqs = app_.plugin_requests();
  ASSERT_EQ(reqs.size(), 2u);  // the refused URL and the failed dialog left no trace
  EXPECT_EQ(reqs[0].op, "open_url");
  EXPECT_EQ(reqs[0].detail["url"], "https://example.com");
  EXPECT_EQ(reqs[1].op, "save_file_dialog");
}

}  // namespace
}  // namespace quillorin::framework::testing

#include "framework/window_contract.h"

namespace quillorin::framework::testing {
namespace {

TEST(FakeAppContract, KeepsTheWindowContract) {
  core::Env env;
  FakeApp app(env);
  // The wait function checks its condition once and runs no event loop, so what the contract waits
  // for must already have happened when the wait begins.
  contract::expect_window_contract(app, [](const std::function<bool()>& done) { return done(); });
}

}  // namespace
}  // namespace quillorin::framework::testing
