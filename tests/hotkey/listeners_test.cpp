// The listener threads: the installation report, the forwarder's emits to every window, the
// bounded channel with a stalled forwarder, emit failures, and input through the scripted pump.

#include <algorithm>
#include <condition_variable>
#include <string>
#include <vector>

#include "hotkey_fixture.h"

namespace quillorin::hotkey::testing {
namespace {

class Listeners : public HotkeyFixture {
 protected:
  std::shared_ptr<platform::testing::ScriptedInputHooks> hooks_ =
      std::make_shared<platform::testing::ScriptedInputHooks>();

  HotkeyRuntime& spawn() {
    runtime_ = std::make_unique<HotkeyRuntime>(services());
    rt().spawn_hotkey_listeners(*app_, hooks_);
    return rt();
  }

  // The broadcast emits as "name payload", once `count` of them arrived (or 5 s passed).
  std::vector<std::string> emits(std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (app_->emits().size() < count && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    std::vector<std::string> out;
    for (const auto& e : app_->emits()) {
      EXPECT_EQ(e.target, "");
      out.push_back(e.event + " " + e.payload.dump());
    }
    return out;
  }
};

TEST_F(Listeners, ReportsTheInstallationOnceAndForwardsInput) {
  platform::HookInstallReport report;
  report.keyboard_error = 5;
  hooks_->set_install_report(report);
  spawn();
  // Without the keyboard hook, keyboard hotkeys still work through raw input.
  for (std::uint16_t code : {vk::kLControl, vk::kLShift})
    hooks_->press(code, platform::testing::ScriptedInputHooks::Path::RawOnly);
  hooks_->release(vk::kLShift, platform::testing::ScriptedInputHooks::Path::RawOnly);
  hooks_->mouse(msg::kLButtonDown, -20, 7);
  ASSERT_TRUE(hooks_->wait_idle());
  EXPECT_EQ(emits(3), (std::vector<std::string>{"hotkey-pressed null", "hotkey-released null",
                                                R"(mouse-clicked {"x":-20,"y":7})"}));
  const std::string line = "hook_install keyboard=failed err=5 mouse=ok raw_input=ok";
  EXPECT_EQ(error_lines(), std::vector<std::string>{"[hotkey] " + line + "\n"});
  EXPECT_EQ(log_messages(), std::vector<std::string>{line});
  // A second spawn changes nothing.
  rt().spawn_hotkey_listeners(*app_, hooks_);
  EXPECT_EQ(error_lines().size(), 1u);
}

// The hooks learn which mouse buttons the bindings use, once installed and on every change, so
// that where they cannot withhold single clicks (X11) they keep those buttons' clicks from the
// applications.
TEST_F(Listeners, TheHooksKeepTheBoundButtonsFromTheApplications) {
  runtime_ = std::make_unique<HotkeyRuntime>(services());
  ASSERT_TRUE(rt().register_hotkey("momentary", "mouse", "middle").ok());
  rt().spawn_hotkey_listeners(*app_, hooks_);
  using platform::MouseButtonSet;
  const auto told = [&](MouseButtonSet want) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (hooks_->mouse_buttons_withheld() != want && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    return hooks_->mouse_buttons_withheld() == want;
  };
  EXPECT_TRUE(told({.middle = true}));
  ASSERT_TRUE(rt().register_hotkey("toggle", "mouse", "mouse5").ok());
  EXPECT_TRUE(told({.middle = true, .x2 = true}));
  ASSERT_TRUE(rt().register_hotkey("momentary", "keyboard", "Ctrl + Shift").ok());
  EXPECT_TRUE(told({.x2 = true}));
  hooks_->mouse(msg::kXButtonDown, 0, 0, 2u << 16);
  hooks_->mouse(msg::kXButtonUp, 0, 0, 2u << 16);
  hooks_->mouse(msg::kMButtonDown);
  ASSERT_TRUE(hooks_->wait_idle());
  EXPECT_EQ(hooks_->mouse_verdicts(),
            (std::vector<platform::HookVerdict>{platform::HookVerdict::Withhold, platform::HookVerdict::Withhold,
                                                platform::HookVerdict::Pass}));
}

TEST_F(Listeners, ARecordBeforeTheSpawnIsLost) {
  runtime_ = std::make_unique<HotkeyRuntime>(services());
  rt().queue_hotkey_event(kHotkeyCancelEvent);
  rt().log_hotkey_activity("info", "not written");
  rt().spawn_hotkey_listeners(*app_, hooks_);
  rt().queue_hotkey_event(kHotkeyToggleEvent);
  EXPECT_EQ(emits(1), std::vector<std::string>{"hotkey-toggle null"});
  // The hook thread writes its installation report in its own time; the earlier line would be
  // before it.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (log_messages().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(log_messages(), std::vector<std::string>{"hook_install keyboard=ok mouse=ok raw_input=ok"});
}

// The watchdog sleeps while no capture runs; a capture begun later (after a first one ended)
// still ends once it has run longer than 10 s, with its waiting lines on the way.
TEST_F(Listeners, TheSleepingWatchdogWakesForEachCapture) {
  spawn();
  ASSERT_TRUE(rt().wait_for_watchdog_idle(1, 5s));
  rt().begin_hotkey_capture();
  rt().cancel_hotkey_capture();
  // The watchdog has seen the capture end and sleeps again.
  ASSERT_TRUE(rt().wait_for_watchdog_idle(2, 5s));
  rt().begin_hotkey_capture();
  advance(10001ms);
  EXPECT_EQ(emits(1), std::vector<std::string>{"hotkey-capture-cancelled null"});
  EXPECT_FALSE(rt().capture_active());
}

// With the forwarder stuck inside an emit, 32 records wait and the 33rd is dropped; once it
// resumes the 32 go out in order and later records are accepted again.
TEST_F(Listeners, BoundedChannelWithAStalledForwarder) {
  std::mutex mu;
  std::condition_variable cv;
  bool stalled = false;
  bool resume = false;
  app_->listen(kHotkeyCancelEvent, [&](const core::Json&) {
    std::unique_lock lock(mu);
    stalled = true;
    cv.notify_all();
    cv.wait(lock, [&] { return resume; });
  });
  spawn();
  rt().queue_hotkey_event(kHotkeyCancelEvent);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return stalled; }));
  }
  for (int i = 1; i <= 33; ++i) rt().send_hook_event(hook_event::KeyboardCaptured{std::to_string(i)});
  {
    std::lock_guard lock(mu);
    resume = true;
    cv.notify_all();
  }
  std::vector<std::string> expected = {"hotkey-cancel null"};
  for (int i = 1; i <= 32; ++i) expected.push_back("hotkey-keyboard-captured \"" + std::to_string(i) + "\"");
  EXPECT_EQ(emits(33), expected);
  rt().send_hook_event(hook_event::MouseCaptured{"mouse4"});
  expected.push_back("hotkey-mouse-captured \"mouse4\"");
  EXPECT_EQ(emits(34), expected);
}

TEST_F(Listeners, AnEmitFailureIsReportedAndTheForwarderGoesOn) {
  spawn();
  ASSERT_TRUE(hooks_->wait_idle());
  app_->fail_emits_for_testing("window gone");
  rt().queue_hotkey_event(kHotkeyPressedEvent);
  const auto end = std::chrono::steady_clock::now() + 5s;
  const std::string line = "[hotkey] Emit error: window gone\n";
  auto has_line = [&] {
    auto lines = error_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  while (!has_line() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(has_line());
  app_->fail_emits_for_testing(std::nullopt);
  rt().queue_hotkey_event(kHotkeyReleasedEvent);
  EXPECT_EQ(emits(1), std::vector<std::string>{"hotkey-released null"});
}

}  // namespace
}  // namespace quillorin::hotkey::testing
