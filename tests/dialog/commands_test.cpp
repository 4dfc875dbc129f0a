// The thirteen handlers as the dispatcher calls them, with a simulated desktop handed over.

#include <gtest/gtest.h>

#include "commands/registry.h"
#include "core/env.h"
#include "core/runtime.h"
#include "dialog/commands.h"
#include "framework/testing/fake_app.h"
#include "platform/testing/sim_desktop.h"

namespace quillorin::dialog {
namespace {

// Calls go through the registry by command name, so the attachment, the argument names and the
// JSON form of the replies are tested along with the functions behind them.
class DialogCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The desktop is attached while it is still empty. The handlers share the object, so the
    // monitor added below and the changes made in the tests reach them.
    attach_commands(registry_, desktop_);
    // The message is evaluated only when the check fails, and then the list has a first entry to
    // show.
    ASSERT_TRUE(registry_.refusals().empty()) << registry_.refusals().front();
    desktop_->add_monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040});
    desktop_->set_sys_color(platform::kColorHighlight, 0x00D77800u);
  }

  core::Result<core::Json> call(const std::string& name, commands::Args args = {},
                                std::function<void()> keep_reply = {}) {
    const commands::Invoker* h = registry_.handler(name);
    // A command that was not attached becomes an error result with its name in it, so a test fails
    // with a message instead of calling through a null pointer.
    if (h == nullptr) return core::err("not attached: " + name);
    // The call is made in the name of the bar's window. keep_reply is what a handler runs to say
    // that the page may hold on to this reply.
    return (*h)(
        commands::Call(*commands::find_command(name), app_, state_, runtime_, "floating-bar", std::move(keep_reply)),
        args);
  }

  // How many replies-stale events the app sent since the last look.
  int stale_events() {
    int n = 0;
    // Taking the events empties the list, so each count starts from zero and events with other
    // names are dropped with it.
    for (const auto& e : app_.take_emits()) n += e.event == framework::kRepliesStaleEvent ? 1 : 0;
    return n;
  }

  commands::Registry registry_;
  core::Env env_;
  framework::testing::FakeApp app_{env_};
  std::shared_ptr<state::AppState> state_ = state::AppState::create();
  core::Runtime runtime_{1, 1};
  std::shared_ptr<platform::testing::SimDesktop> desktop_ = std::make_shared<platform::testing::SimDesktop>();
};

TEST_F(DialogCommands, BarWindowFunctionsUseTheDesktopHandedOver) {
  commands::Args point;
  point.put("monX", std::int32_t{50});
  point.put("monY", std::int32_t{50});
  // The monitor's work area ends at 1040, above its bottom at 1080, so the reserved space alone
  // gives this answer.
  EXPECT_EQ(call("get_effective_work_bottom", point)->dump(), "1040");
  EXPECT_EQ(call("get_monitor_work_area", point)->dump(), "[1040,1080]");
  EXPECT_EQ(call("get_system_accent_color")->dump(), R"("#0078d7")");

  // Attaching a second time replaces the earlier handlers: the same three calls now give the
  // failure values, -1, two zeros and null.
  attach_commands(registry_, platform::make_null_desktop());  // the window-less desktop
  EXPECT_EQ(call("get_effective_work_bottom", point)->dump(), "-1");
  EXPECT_EQ(call("get_monitor_work_area", point)->dump(), "[0,0]");
  EXPECT_EQ(call("get_system_accent_color")->dump(), "null");
}

TEST_F(DialogCommands, EveryCommandIsAttachedAndAnswersNullWithoutWindows) {
  // One set of arguments serves all six commands; each takes the names it knows and is not
  // disturbed by the others.
  commands::Args args;
  args.put("noActivate", true);
  args.put("open", true);
  for (const char* name :
       {"set_no_activate", "ensure_on_current_desktop", "set_settings_open", "remember_settings_return_target",
        "hide_settings_dialog_instance", "close_settings_dialog"}) {
    auto r = call(name, args);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error();
    EXPECT_TRUE(r->is_null()) << name;
  }
  // The null reply alone would not show that anything happened; the flag proves that
  // set_settings_open ran although there was no window to act on.
  EXPECT_TRUE(state_->settings_open.load());
}

TEST_F(DialogCommands, OpenTheSlotTheLabelNamesAndReflow) {
  framework::WindowConfig bar;
  bar.label = "floating-bar";
  bar.width = 160;
  bar.height = 26;
  // A bar 160 wide at x = 880 has its centre at 960, the middle of the monitor; the expected
  // positions below follow from this.
  bar.position = framework::LogicalPosition{880, 1000};
  ASSERT_TRUE(app_.create_window(bar).ok());

  commands::Args open;
  open.put("label", std::string("settings-dialog-tool-3"));
  open.put("kind", std::string("history"));
  open.put("mode", std::optional<std::string>());
  open.put("width", 260.0);
  open.put("height", 280.0);
  // The slot number and the label disagree here, and the label decides: the window with the 3
  // exists, the one with the 2 does not.
  open.put("toolSlot", std::optional<std::uint8_t>(2));
  auto opened = call("open_settings_dialog", open);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_TRUE(opened->is_null());
  EXPECT_TRUE(app_.get_window("settings-dialog-tool-3"));
  EXPECT_FALSE(app_.get_window("settings-dialog-tool-2"));

  // Putting a name again replaces its value, while the width of 260 and the empty mode carry over
  // from the first opening.
  open.put("label", std::string("settings-dialog"));
  open.put("kind", std::string("main"));
  open.put("height", 440.0);
  open.put("toolSlot", std::optional<std::uint8_t>());
  ASSERT_TRUE(call("open_settings_dialog", open).ok());

  commands::Args reflow;
  reflow.put("toolLabels", std::vector<std::string>{"settings-dialog-tool-3"});
  reflow.put("detachedLabels", std::vector<std::string>{});
  // The expected numbers fit a gap of 6. Centred on the bar, the settings start at 960 - 130 =
  // 830; beside the tool they started at 830 + 260 + 6 = 1096. Their top is 1000 - 440 - 6 = 554
  // in both places.
  auto state = call("show_settings_and_reflow_tools", reflow);
  ASSERT_TRUE(state.ok()) << state.error();
  // Opened beside the tool that sat against the bar; reflowed, the settings take that place.
  EXPECT_EQ(state->dump(),
            R"({"barMonitorX":0,"barMonitorY":0,"previousSettingsX":1096,"previousSettingsY":554,"settingsX":830,)"
            R"("settingsY":554,"attachedToolCount":1})");

  commands::Args dock;
  dock.put("label", std::string("settings-dialog-tool-3"));
  EXPECT_TRUE(call("dock_tool_dialog_to_bar", dock).ok());
  dock.put("label", std::string("settings-dialog"));
  auto closed = call("close_settings_dialog_instance", dock);
  ASSERT_TRUE(closed.ok());
  EXPECT_FALSE(app_.get_window("settings-dialog"));
}

}  // namespace
}  // namespace quillorin::dialog

namespace quillorin::dialog {
namespace {

// The page keeps the work bottom only while the desktop tells its layout generation, and hears
// once when it moves after a kept answer, however often it moves.
TEST_F(DialogCommands, AKeptWorkBottomIsCalledStaleOnceWhenTheLayoutMoves) {
  commands::Args point;
  point.put("monX", std::int32_t{50});
  point.put("monY", std::int32_t{50});
  int kept = 0;
  const auto keep = [&] { ++kept; };

  EXPECT_EQ(call("get_effective_work_bottom", point, keep)->dump(), "1040");  // cannot tell
  EXPECT_EQ(kept, 0);
  desktop_->set_layout_generation(1);
  // Going from no generation to the first one is a move too, but no answer had been kept, so there
  // is nothing to call stale.
  EXPECT_EQ(stale_events(), 0);

  EXPECT_EQ(call("get_effective_work_bottom", point, keep)->dump(), "1040");
  EXPECT_EQ(call("get_effective_work_bottom", point, keep)->dump(), "1040");
  EXPECT_EQ(kept, 2);
  desktop_->set_layout_generation(2);
  desktop_->set_layout_generation(3);
  // Two answers were kept and the layout moved twice, yet one event is sent: the first move uses
  // up the mark, and only a newly kept answer sets it again.
  EXPECT_EQ(stale_events(), 1);

  EXPECT_EQ(call("get_effective_work_bottom", point, keep)->dump(), "1040");
  desktop_->set_layout_generation(4);
  EXPECT_EQ(stale_events(), 1);
  desktop_->set_layout_generation(std::nullopt);
  EXPECT_EQ(call("get_effective_work_bottom", point, keep)->dump(), "1040");
  // Two answers kept before and one after the first event make three; the last call adds none,
  // because the generation can no longer be told.
  EXPECT_EQ(kept, 3);
}

// The desktop guard's answer is kept the same way, and a change of the settings' mark, which
// its next round would act on, calls it stale too.
TEST_F(DialogCommands, AKeptDesktopGuardIsCalledStaleByTheLayoutAndByTheSettingsMark) {
  int kept = 0;
  const auto keep = [&] { ++kept; };
  // No bar window exists in this test, so the guard has nothing to move; whether its answer may be
  // kept depends only on the generation.
  EXPECT_TRUE(call("ensure_on_current_desktop", {}, keep));
  EXPECT_EQ(kept, 0);  // cannot tell
  desktop_->set_layout_generation(1);
  EXPECT_TRUE(call("ensure_on_current_desktop", {}, keep));
  EXPECT_EQ(kept, 1);
  desktop_->set_layout_generation(2);
  EXPECT_EQ(stale_events(), 1);

  // The event above used up the mark, so the guard's answer must be kept again before the change
  // of the settings can call it stale.
  EXPECT_TRUE(call("ensure_on_current_desktop", {}, keep));
  commands::Args open;
  open.put("open", true);
  EXPECT_TRUE(call("set_settings_open", open));
  // The generation has stayed at 2 since the answer was kept, so this event comes from the
  // settings flag alone.
  EXPECT_EQ(stale_events(), 1);
  EXPECT_EQ(kept, 2);
}

}  // namespace
}  // namespace quillorin::dialog
